#!/usr/bin/env python3
"""Checks the library search paths (RUNPATH, RPATH) of every ELF file in the
folders given: each entry is an absolute folder or one relative to the file's
own ($ORIGIN). An empty or relative entry makes the loader look in the current
directory, so a program run from a folder holding a library of the same name
would load that library instead."""
import os
import subprocess
import sys


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def search_paths(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            yield line[line.index("[") + 1 : line.rindex("]")]


def faults(path):
    for value in search_paths(path):
        bad = [e for e in value.split(":") if not (e.startswith("/") or e.startswith("$ORIGIN") or e.startswith("${ORIGIN}"))]
        if bad:
            yield f"{path}: search path [{value}] has {len(bad)} entries read from the current directory"


def main(folders):
    checked, found = 0, []
    for folder in folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                path = os.path.join(root, name)
                if os.path.islink(path) or not is_elf(path):
                    continue
                checked += 1
                found.extend(faults(path))
    for fault in found:
        print(fault)
    if checked == 0:
        print("no ELF file found in " + ", ".join(folders))
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
