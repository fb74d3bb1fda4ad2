#!/usr/bin/env python3
"""Writes every C++ snippet and every CMake block of Markdown files (the
README and the pages of docs/) as files that a build against the installed
package compiles, as a user would.

    readme_snippets.py README.md [PAGE.md ...] OUT_DIR

The files are read as one text, in the order given, so a page's CMake block
may stand for a plugin snippet of the same page above it. A C++ snippet is a
fenced block opened with ```cpp. One that uses
NORVIK_STRATEGY_PLUGIN is a plugin module (plugin_N.cpp); any other must be a
program (program_N.cpp) whose `main` catches what fails (std::exception or
norvik::Error) and returns 1, so that a reader who copies it sees an error's
message rather than an abort. N counts the C++ snippets from 1 in the order
of the files.

A CMake block (```cmake) is written as it stands, as the CMakeLists.txt of a
folder cmake_M/ (M counts the CMake blocks from 1), beside what it names but
does not define: a source file that it builds into a MODULE library is the
last plugin snippet above the block (the files' first when none is above
it), any other source file the files' first program; a
target it links without creating is first made an executable of that
program. The folders are meant for add_subdirectory() from a project that has
found nothing and set no C++ standard of its own.
"""

import re
import sys
from pathlib import Path

CATCHES = re.compile(r"catch\s*\(\s*const\s+(std::exception|norvik::Error)\s*&")


def fenced_at(text, language):
    """(offset, body) of each block of `language`, in the order of the file."""
    return [(m.start(), m.group(1))
            for m in re.finditer(r"^```" + language + r"\n(.*?)^```", text, flags=re.S | re.M)]


def write_cmake_block(block, folder, program, plugin):
    """The block's folder; returns a problem's text, or None."""
    created = set(re.findall(r"\badd_(?:executable|library)\(\s*(\w+)", block))
    linked = re.findall(r"\btarget_link_libraries\(\s*(\w+)", block)
    harness = []
    sources = {}
    for target in dict.fromkeys(linked):
        if target in created:
            continue
        harness.append(f"add_executable({target} {target}.cpp)  # the program the lines below link")
        sources[f"{target}.cpp"] = program
    for kind, args in re.findall(r"\badd_(executable|library)\(([^)]*)\)", block):
        module = kind == "library" and re.search(r"\bMODULE\b", args)
        for source in re.findall(r"[\w./-]+\.cpp\b", args):
            sources[source] = plugin if module else program
    for name, body in sources.items():
        if body is None:
            return f"no snippet to stand for {name}"
    folder.mkdir(parents=True, exist_ok=True)
    header = "# Written by tests/install/readme_snippets.py: a CMake block of the README or a page, as it stands.\n"
    (folder / "CMakeLists.txt").write_text(header + "".join(line + "\n" for line in harness) + block)
    for name, body in sources.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(body)
    return None


def main(argv):
    if len(argv) < 3:
        print("usage: readme_snippets.py README.md [PAGE.md ...] OUT_DIR", file=sys.stderr)
        return 2
    out = Path(argv[-1])
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.cpp"):
        old.unlink()
    for old in out.glob("cmake_*/**/*"):
        if old.is_file():
            old.unlink()
    # Each file ends its last line, so that no block runs into the next file.
    text = "".join(Path(name).read_text().rstrip("\n") + "\n\n" for name in argv[1:-1])
    found = fenced_at(text, "cpp")
    problems = []
    program = None
    plugins = []  # (offset, body)
    for n, (offset, body) in enumerate(found, start=1):
        if "NORVIK_STRATEGY_PLUGIN" in body:
            (out / f"plugin_{n}.cpp").write_text(body)
            plugins.append((offset, body))
        elif re.search(r"\bint\s+main\s*\(", body) and CATCHES.search(body):
            (out / f"program_{n}.cpp").write_text(body)
            program = program or body
        else:
            problems.append(f"C++ snippet {n} is no program whose main catches std::exception (or "
                            f"norvik::Error), prints its message and returns 1")
    blocks = fenced_at(text, "cmake")
    for m, (offset, block) in enumerate(blocks, start=1):
        above = [body for at, body in plugins if at < offset]
        plugin = above[-1] if above else plugins[0][1] if plugins else None
        problem = write_cmake_block(block, out / f"cmake_{m}", program, plugin)
        if problem:
            problems.append(f"CMake block {m}: {problem}")
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(found)} C++ snippets, {len(blocks)} CMake blocks")
    return 0 if found and blocks and not problems else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
