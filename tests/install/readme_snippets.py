#!/usr/bin/env python3
"""Writes every C++ snippet of a Markdown file as a source file, so that a
build against the installed package compiles them all.

    readme_snippets.py README.md OUT_DIR

A snippet is a fenced block opened with ```cpp. One that defines `main` is a
program; one that uses NORVIK_STRATEGY_PLUGIN is a plugin module; any other
is a fragment: its #include, namespace-alias and using lines stay at file
scope and the rest becomes the body of a function that is compiled, never
run. Files: program_N.cpp, plugin_N.cpp, fragment_N.cpp (N from 1 in the
order of the file).
"""

import re
import sys
from pathlib import Path


def snippets(text):
    return re.findall(r"^```cpp\n(.*?)^```", text, flags=re.S | re.M)


def fragment_source(body):
    head, rest = [], []
    for line in body.splitlines():
        stripped = line.strip()
        at_file_scope = stripped.startswith("#include") or re.match(r"(namespace \w+ = |using )", stripped)
        (head if at_file_scope and not rest else rest).append(line)
    return "\n".join(head + ["", "[[maybe_unused]] static void snippet() {"] + rest + ["}", "",
                             "int main() { return 0; }", ""])


def main(argv):
    if len(argv) != 3:
        print("usage: readme_snippets.py README.md OUT_DIR", file=sys.stderr)
        return 2
    out = Path(argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.cpp"):
        old.unlink()
    found = snippets(Path(argv[1]).read_text())
    for n, body in enumerate(found, start=1):
        if re.search(r"\bint\s+main\s*\(", body):
            (out / f"program_{n}.cpp").write_text(body)
        elif "NORVIK_STRATEGY_PLUGIN" in body:
            (out / f"plugin_{n}.cpp").write_text(body)
        else:
            (out / f"fragment_{n}.cpp").write_text(fragment_source(body))
    print(f"{len(found)} snippets")
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
