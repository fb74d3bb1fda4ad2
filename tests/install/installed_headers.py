#!/usr/bin/env python3
"""Checks the headers of an installed tree against the reviewed list of public
headers: usage: installed_headers.py <include dir> <public headers list>.

Fails when
  - the list is not a sorted list of distinct header paths (norvik/...hpp),
    one a line ('#' lines are comments), or lists none, or
  - no norvik headers are installed at all, or
  - the installed files under <include dir>/norvik differ from the list:
    each installed file that is not listed and each listed header that is not
    installed is named, or
  - an installed header includes a norvik header that is not installed, or
  - an installed header is a fragment: a file without "#pragma once", made to
    be included inside another file's namespace, which no user can include.

The list decides what is public; cmake/propose_public_headers.py prints what
the opening-comment rule would add to it or drop from it, for review.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(norvik/[^"]+)"', re.M)
PRAGMA_ONCE = re.compile(r"^\s*#\s*pragma\s+once\b", re.M)
LISTED = re.compile(r"norvik/[A-Za-z0-9_./-]+\.hpp")


def read_list(path):
    """The listed headers, and what is wrong with the list itself."""
    with open(path, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    entries = [line for line in lines if line and not line.startswith("#")]
    found = []
    for entry in entries:
        if not LISTED.fullmatch(entry) or "/../" in entry or "/./" in entry:
            found.append("%s: %r is not a header path of the form norvik/...hpp" % (path, entry))
    seen = set()
    for entry in entries:
        if entry in seen:
            found.append("%s lists %s twice" % (path, entry))
        seen.add(entry)
    for before, after in zip(entries, entries[1:]):
        if after < before:
            found.append("%s is not sorted: %s comes after %s" % (path, after, before))
            break
    if not entries:
        found.append("%s lists no header" % path)
    return set(entries), found


def installed_files(include_dir):
    files = {}
    for directory, _, names in os.walk(os.path.join(include_dir, "norvik")):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                files[os.path.relpath(path, include_dir).replace(os.sep, "/")] = f.read()
    return files


def problems(include_dir, list_path):
    listed, found = read_list(list_path)
    files = installed_files(include_dir)
    if not files:
        return found + ["no norvik headers under %s" % include_dir]
    extra = sorted(set(files) - listed)
    missing = sorted(listed - set(files))
    for header in extra:
        found.append("%s is installed but not listed in %s" % (header, list_path))
    for header in missing:
        found.append("%s is listed in %s but not installed" % (header, list_path))
    for header, text in sorted(files.items()):
        for target in INCLUDE.findall(text):
            if target not in files:
                found.append("%s includes %s, which is not installed (a public header needs it: list it in %s, "
                             "or include it from the sources only)" % (header, target, list_path))
    for header, text in sorted(files.items()):
        if header.endswith(".hpp") and not PRAGMA_ONCE.search(text):
            found.append("%s is a fragment (no #pragma once), not a header a user can include" % header)
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = problems(argv[0], argv[1])
    for problem in found:
        print("installed headers: " + problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
