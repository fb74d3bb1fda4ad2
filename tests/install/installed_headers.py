#!/usr/bin/env python3
"""Checks the headers of an installed tree: usage: installed_headers.py <include dir>.

Fails when
  - an installed header includes a norvik header that is not installed, or
  - an installed header is internal to its library (named *_detail.hpp, or
    saying so in its opening comment: "internal to ...", "internals of ...",
    "included only by ...", "never included from a public header", "not a
    header of its own", "not installed") while no other installed header
    includes it (the rule cmake/NorvikInstallHeaders.cmake installs by), or
  - an installed header is a fragment: a file without "#pragma once", made to
    be included inside another file's namespace, which no user can include.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(norvik/[^"]+)"', re.M)
INTERNAL = re.compile(r"\binternals? (to|of)\b|\bincluded only by\b|\bnever included from a public header\b"
                      r"|\bnot a header of its own\b|\bnot installed\b", re.I)
PRAGMA_ONCE = re.compile(r"^\s*#\s*pragma\s+once\b", re.M)


def opening_comment(text):
    lines = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped == "#pragma once" and not lines:
            continue
        if not stripped.startswith("//"):
            break
        lines.append(stripped[2:].strip())
    return " ".join(lines)


def problems(include_dir):
    headers = {}
    for directory, _, files in os.walk(os.path.join(include_dir, "norvik")):
        for name in files:
            if name.endswith(".hpp"):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    headers[os.path.relpath(path, include_dir)] = f.read()
    if not headers:
        return ["no norvik headers under %s" % include_dir]
    found = []
    included = set()
    for header, text in sorted(headers.items()):
        for target in INCLUDE.findall(text):
            included.add(target)
            if target not in headers:
                found.append("%s includes %s, which is not installed" % (header, target))
    for header, text in sorted(headers.items()):
        if not PRAGMA_ONCE.search(text):
            found.append("%s is a fragment (no #pragma once), not a header a user can include" % header)
            continue
        internal = header.endswith("_detail.hpp") or INTERNAL.search(opening_comment(text))
        if internal and header not in included:
            found.append("%s is internal to its library and no installed header needs it" % header)
    return found


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    found = problems(argv[0])
    for problem in found:
        print("installed headers: " + problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
