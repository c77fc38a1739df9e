# Runs the layering check on a fixture tree and compares its report:
#
#   cmake -DCHECK=<CheckLayering.cmake> -DFIXTURE=<dir> -DEXPECT=pass|fail -P RunFixture.cmake
#
# <dir> holds the tree, its Layers.txt and expected.txt, whose every line must
# appear as a whole line of the output. The summary line among them pins the
# number of problems, so a report with one line too many fails as well.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DROOT=${FIXTURE}" "-DLAYERS=${FIXTURE}/Layers.txt" -P "${CHECK}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

set(faults "")
if(EXPECT STREQUAL "pass" AND NOT status EQUAL 0)
  list(APPEND faults "the check failed (${status}), but this tree follows its rows")
elseif(EXPECT STREQUAL "fail" AND status EQUAL 0)
  list(APPEND faults "the check passed, but this tree breaks its rows")
endif()

file(STRINGS "${FIXTURE}/expected.txt" expected ENCODING UTF-8)
foreach(line IN LISTS expected)
  if(line STREQUAL "")
    continue()
  endif()
  string(FIND "\n${output}\n" "\n${line}\n" at)
  if(at EQUAL -1)
    list(APPEND faults "missing from the output: ${line}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" report)
  message(NOTICE "${report}\n--- output of the check:\n${output}")
  message(FATAL_ERROR "the layering check misjudged ${FIXTURE}")
endif()
