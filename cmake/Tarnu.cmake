# Shared build settings. Sources are collected per folder so that adding a
# file never needs a CMake edit; every library folder is one target.

set(TARNU_SANITIZE "" CACHE STRING "Sanitizers for every target: address (ASan+UBSan) or thread")

add_library(tarnu_options INTERFACE)
# Designated initialisers that leave members at their defaults are the norm here.
target_compile_options(tarnu_options INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
target_include_directories(tarnu_options INTERFACE ${PROJECT_SOURCE_DIR})

if(TARNU_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNU_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARNU_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNU_SANITIZE must be empty, address or thread")
endif()

# Every test program links in the whole of the libraries it uses: archives
# that only name their objects, instead of holding second copies of them, keep
# a sanitizer build of all the suites to a size a fresh machine's disk holds
# with room for the tests' own files (it changes nothing compiled, so cached
# objects stay valid). Each link of a sanitizer test program takes about 2 GB
# of memory: a few at a time, so a build on every core does not run the
# machine out of it.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tarnu_link=4)
set(CMAKE_JOB_POOL_LINK tarnu_link)

# A sanitizer build's programs leave their debug sections out when linked:
# they are two thirds of each test program's size, and the suites' programs
# together would otherwise fill much of a fresh machine's disk, where the
# volume and the chunk cache keep shares of the free space for themselves.
# Reports still name every function; -DTARNU_STRIP_DEBUG=OFF keeps file and
# line for a session with a debugger. The objects are the same either way.
if(NOT TARNU_SANITIZE STREQUAL "")
  # LLVM's linker links a sanitized test program in about a third of the
  # time of the default one; the links of all the suites were a tenth of the
  # build's CPU and come last, when little else is left to run beside them.
  find_program(TARNU_LLD ld.lld)
  if(TARNU_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
  option(TARNU_STRIP_DEBUG "Link sanitizer builds' programs without debug sections" ON)
  if(TARNU_STRIP_DEBUG)
    add_link_options(-Wl,--strip-debug)
  endif()
  # A sanitizer build exists to run the tests, and its compile is most of a
  # fresh test run: -O1 is what the sanitizers are meant to run at and takes
  # about half the time of -O2 on the heavy test files. Debug information the
  # link strips is never produced; without the strip, line tables are all a
  # report or a debugger's backtrace needs.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    if(TARNU_STRIP_DEBUG)
      set(sanitizer_debug "")
    else()
      set(sanitizer_debug "-g1")
    endif()
    foreach(lang C CXX)
      set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 ${sanitizer_debug} -DNDEBUG")
    endforeach()
  endif()
endif()

# tarnu_static_library(NAME DIR) builds every .cpp below DIR into one static library.
function(tarnu_static_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC tarnu_options)
endfunction()
