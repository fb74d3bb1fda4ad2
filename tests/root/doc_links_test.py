#!/usr/bin/env python3
"""Every relative link of the README and of its pages (docs/*.md) resolves:
the file it names exists, and its anchor, if any, is a heading of that file
as GitHub forms anchors from headings. Every page is linked from the README,
so that none is out of a reader's reach.

    doc_links_test.py REPOSITORY_ROOT

Links inside code (fenced blocks, `spans`) are text, not links; links to
other sites (http:, https:, mailto:) are not followed.
"""

import re
import sys
from pathlib import Path

FENCE = re.compile(r"^```.*?^```[^\n]*$", re.S | re.M)
CODE_SPAN = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def anchor(heading):
    """The anchor GitHub gives a heading (before a repeat's "-N")."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors_of(text):
    seen = {}
    found = set()
    for heading in HEADING.findall(FENCE.sub("", text)):
        base = anchor(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links_of(text):
    """(line, target) of each link outside code."""
    blanked = FENCE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    blanked = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), blanked)
    return [(blanked.count("\n", 0, m.start()) + 1, m.group(1)) for m in LINK.finditer(blanked)]


def main(argv):
    if len(argv) != 2:
        print("usage: doc_links_test.py REPOSITORY_ROOT", file=sys.stderr)
        return 2
    root = Path(argv[1]).resolve()
    readme = root / "README.md"
    pages = sorted((root / "docs").glob("*.md"))
    # The anchor rule itself, on headings of the kinds these files use.
    for heading, expected in [("Exit statuses", "exit-statuses"), ("The bot's book", "the-bots-book"),
                              ("In C++, and forked children", "in-c-and-forked-children"),
                              ("A store renamed, moved, replaced or deleted under a run",
                               "a-store-renamed-moved-replaced-or-deleted-under-a-run"),
                              ("`norvik-sim` and its `--fault` rules", "norvik-sim-and-its---fault-rules"),
                              ("Set-up", "set-up")]:
        if anchor(heading) != expected:
            print(f"anchor rule: '{heading}' gives '{anchor(heading)}', not '{expected}'", file=sys.stderr)
            return 1
    problems = []
    linked_from_readme = set()
    for source in [readme] + pages:
        text = source.read_text()
        for line, target in links_of(text):
            if re.match(r"[a-z]+:", target):
                continue
            path_part, _, fragment = target.partition("#")
            where = f"{source.relative_to(root)}:{line}: {target}"
            resolved = (source.parent / path_part).resolve() if path_part else source
            if not resolved.exists():
                problems.append(f"{where}: no file {resolved}")
                continue
            if root not in resolved.parents and resolved != root:
                problems.append(f"{where}: outside the repository")
                continue
            if source == readme:
                linked_from_readme.add(resolved)
            if fragment:
                if resolved.suffix != ".md":
                    problems.append(f"{where}: an anchor into a file that is no Markdown page")
                elif fragment not in anchors_of(resolved.read_text()):
                    problems.append(f"{where}: no heading of {resolved.name} has the anchor #{fragment}")
    for page in pages:
        if page.resolve() not in linked_from_readme:
            problems.append(f"docs/{page.name}: no link from README.md")
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(pages)} pages beside README.md; {len(problems)} broken links")
    return 1 if problems or not pages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
