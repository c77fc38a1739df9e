#!/usr/bin/env python3
"""Lists the library sources the fuzz programs of a fuzz build folder link.

Each program's link is run again with a link map; the library objects the
map names as included are turned back into their sources' paths from the
project's root. See library-sources.txt for how it is used.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz")
    listing = subprocess.run(["ninja", "-C", str(build), "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    programs = sorted({line.split(":")[0] for line in listing.splitlines()
                       if re.match(r"fuzz/fuzz_\w+:", line)})
    sources = set()
    with tempfile.TemporaryDirectory() as work:
        for program in programs:
            commands = subprocess.run(["ninja", "-C", str(build), "-t", "commands", program],
                                      capture_output=True, text=True, check=True).stdout
            link = commands.splitlines()[-1]
            link = link.replace(f" -o {program} ", f" -Wl,-Map={work}/link.map -o {work}/program ")
            subprocess.run(link, shell=True, cwd=build, check=True)
            included = Path(work, "link.map").read_text().split("Discarded input sections")[0]
            for line in included.splitlines():
                found = re.match(r"^(\S+)/CMakeFiles/[^/]+\.dir/(\S+)\.o$", line)
                if found and not found.group(1).startswith("fuzz"):
                    sources.add(f"{found.group(1)}/{found.group(2)}")
    for source in sorted(sources):
        print(source)


if __name__ == "__main__":
    main()
