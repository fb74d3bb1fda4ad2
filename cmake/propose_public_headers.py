#!/usr/bin/env python3
"""Proposes changes to the list of public headers, for a maintainer to review.

usage: propose_public_headers.py [SOURCE_ROOT [LIST]]
  SOURCE_ROOT  the folder that holds norvik/ (default: src/ of this checkout)
  LIST         the list of public headers (default: cmake/public-headers.txt)

The list decides what is installed (cmake/NorvikInstall.cmake); this rule only
proposes. A header reads as internal to its library when it is named
"*_detail.hpp" or when its opening comment (the "//" lines at its top, after
"#pragma once" and blank lines) says so: "internal to ...", "internals of
...", "private to ...", "included only by ...", "never included from a public
header", "never part of a public header", "not a header of its own", "not
installed". Every other header reads as public, and so does an internal one
that a public header includes (a user could not include that one otherwise).

Prints one line per proposal, nothing when the rule and the list agree:
  + norvik/x.hpp    the rule reads it as public; the list leaves it out
  - norvik/y.hpp    the list has it; the rule reads it as internal (the
                    phrase it found follows)
  ! norvik/z.hpp    the list has it; there is no such header
Always exits 0 after a proposal: the list, not the rule, decides.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(norvik/[^"]+)"', re.M)
INTERNAL = re.compile(r"\binternals? (to|of)\b|\bprivate to\b|\bincluded only by\b"
                      r"|\bnever (included from|part of) a public header\b"
                      r"|\bnot a header of its own\b|\bnot installed\b", re.I)


def opening_comment(text):
    """The leading "//" lines after "#pragma once" and blank lines, joined by blanks."""
    lines = []
    for line in text.splitlines():
        stripped = line.strip()
        if not lines and (stripped == "" or re.fullmatch(r"#\s*pragma\s+once", stripped)):
            continue
        if not stripped.startswith("//"):
            break
        lines.append(stripped[2:].strip())
    return " ".join(lines)


def internal_reason(name, text):
    """Why the rule reads a header as internal, or None."""
    if name.endswith("_detail.hpp"):
        return "named *_detail.hpp"
    found = INTERNAL.search(opening_comment(text))
    return 'says "%s"' % found.group(0) if found else None


def read_list(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


def proposals(source_root, list_path):
    texts = {}
    for directory, _, names in os.walk(os.path.join(source_root, "norvik")):
        for name in names:
            if name.endswith(".hpp"):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    texts[os.path.relpath(path, source_root).replace(os.sep, "/")] = f.read()
    reasons = {header: internal_reason(header, text) for header, text in texts.items()}
    public = {header for header, reason in reasons.items() if reason is None}
    pending = sorted(public)
    while pending:
        for target in INCLUDE.findall(texts[pending.pop()]):
            if target in texts and target not in public:
                public.add(target)
                pending.append(target)
    listed = read_list(list_path)
    lines = []
    for header in sorted(public - set(listed)):
        lines.append("+ %s" % header)
    for header in listed:
        if header not in texts:
            lines.append("! %s" % header)
        elif header not in public:
            lines.append("- %s (%s)" % (header, reasons[header]))
    return lines


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(argv) > 2 or any(arg.startswith("-") for arg in argv):
        print(__doc__, file=sys.stderr)
        return 2
    source_root = argv[0] if argv else os.path.join(root, "src")
    list_path = argv[1] if len(argv) > 1 else os.path.join(root, "cmake", "public-headers.txt")
    for line in proposals(source_root, list_path):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
