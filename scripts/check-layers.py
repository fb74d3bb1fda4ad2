#!/usr/bin/env python3
"""Checks the module graph of src/norvik against its includes.

Reads every CMakeLists.txt under src/norvik (the norvik_module() and
norvik_add_library() calls) and the #include "norvik/..." lines of each
module's sources and headers, then fails when:
  - a module includes a header of another module that it does not link, directly
    or through the public links (LINKS) of what it links;
  - a library of core (src/norvik/core) includes or links anything outside core;
  - norvik.client or a data.* module includes or links trader_core;
  - a utils.* or data.* module links norvik.config (those modules take their
    values through their option records, and reach the process settings only
    through the resolver that the config layer installs);
  - a trader_core.portfolio.* module links a data.* module (the portfolio
    values positions with plain prices, not through the data services).

A header belongs to the library in its folder (or in a folder above it) that
builds the source of the same name in the header's folder (x.hpp: x.cpp),
or failing that the source its name starts with (x_detail.hpp: x.cpp); a
core header without a source belongs to norvik_core.
Any other header is a header-only forwarder: what it includes counts as
included by its includer.

It prints each module's level: 0 for the core library (which holds the error
hierarchy), else one more than the highest level among the modules it links.
The same listing is kept in src/norvik/CMakeLists.txt between the two marker
lines; the check fails when it is out of date, and --write rewrites it.

Usage: scripts/check-layers.py [--write] [--quiet]
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src", "norvik")
MAP_FILE = os.path.join(SRC, "CMakeLists.txt")
MAP_BEGIN = "# ---- Layers (written by scripts/check-layers.py --write) ----"
MAP_END = "# ---- end of layers ----"
CORE_LIBRARY = "norvik_core"

INCLUDE = re.compile(r'^\s*#\s*include\s*"(norvik/[^"]+)"', re.M)
COMMAND = re.compile(r"\b(norvik_module|norvik_add_library|set|file|list)\s*\(([^()]*)\)", re.S)


class Library:
    def __init__(self, name, path, folder, sources, public, private):
        self.name = name
        self.module_path = path  # "data.ttl_cache"; the target name for other libraries
        self.folder = folder  # relative to src/norvik, "" for the root
        self.sources = sources  # paths relative to the folder (a subfolder's "engine/x.cpp" included)
        self.public = public  # norvik libraries only
        self.private = private
        self.headers = []

    @property
    def core(self):
        return self.folder == "core" or self.folder.startswith("core/")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#") else "" for line in text.splitlines())


def parse_folder(folder, text):
    """The libraries one CMakeLists.txt declares, with the few variable forms it uses."""
    variables = {}
    libraries = []
    directory = os.path.join(SRC, folder)

    def expand(words):
        out = []
        for word in words:
            match = re.fullmatch(r"\$\{(\w+)\}", word)
            if match:
                out.extend(variables.get(match.group(1), []))
            else:
                out.append(word)
        return out

    for command, args in COMMAND.findall(strip_comments(text)):
        words = args.split()
        if command == "set" and words:
            variables[words[0]] = expand(words[1:])
        elif command == "file" and len(words) >= 2 and words[0] == "GLOB":
            patterns = [w for w in words[2:] if "*" in os.path.basename(w)]
            names = []
            for pattern in patterns:
                suffix = os.path.basename(pattern)
                regex = re.compile(re.escape(suffix).replace(r"\*", ".*") + "$")
                names.extend(sorted(n for n in os.listdir(directory) if regex.match(n)))
            variables[words[1]] = names
        elif command == "list" and len(words) >= 2 and words[0] == "REMOVE_ITEM":
            drop = {os.path.basename(w) for w in expand(words[2:])}
            variables[words[1]] = [v for v in variables.get(words[1], []) if os.path.basename(v) not in drop]
        elif command in ("norvik_module", "norvik_add_library"):
            name = path = words[0]
            if command == "norvik_module":
                name = "norvik_" + path.replace(".", "_")
            sections = {"SOURCES": [], "LINKS": [], "PRIVATE_LINKS": []}
            current = None
            for word in expand(words[1:]):
                if word in sections:
                    current = word
                elif current:
                    sections[current].append(word)
            sources = [os.path.basename(s) if "$" in s else os.path.normpath(s) for s in sections["SOURCES"]]
            ours = lambda items: [i for i in items if i.startswith("norvik_")]
            libraries.append(Library(name, path, folder, sources, ours(sections["LINKS"]), ours(sections["PRIVATE_LINKS"])))
    return libraries


def load():
    libraries = {}
    for directory, _, files in os.walk(SRC):
        if "CMakeLists.txt" not in files:
            continue
        folder = os.path.relpath(directory, SRC)
        folder = "" if folder == "." else folder
        with open(os.path.join(directory, "CMakeLists.txt")) as f:
            for library in parse_folder(folder, f.read()):
                libraries[library.name] = library
    return libraries


def header_owners(libraries):
    """Maps each header (path below src/, "norvik/...") to its library, or None."""
    by_folder = {}
    for library in libraries.values():
        by_folder.setdefault(library.folder, []).append(library)
    owners = {}
    for directory, _, files in os.walk(SRC):
        folder = os.path.relpath(directory, SRC)
        folder = "" if folder == "." else folder
        for name in files:
            if not name.endswith(".hpp"):
                continue
            stem = name[:-4]
            owner = None
            # The libraries of this folder and of the folders above it, each
            # with the header's folder relative to its own.
            candidates = []
            parts = folder.split("/") if folder else []
            for depth in range(len(parts), -1, -1):
                above = "/".join(parts[:depth])
                rel = "/".join(parts[depth:])
                candidates.extend((l, rel) for l in by_folder.get(above, []))
            probe = stem
            while owner is None and probe:
                owner, rel = next(
                    ((l, r) for l, r in candidates if os.path.normpath(os.path.join(r, probe + ".cpp")) in l.sources),
                    (None, ""),
                )
                probe = probe.rpartition("_")[0]
            if owner is None and folder == "core":
                owner = libraries.get(CORE_LIBRARY)
            key = "/".join(p for p in ("norvik", folder, name) if p)
            owners[key] = owner.name if owner else None
            if owner:
                owner.headers.append(os.path.join(rel, name) if rel else name)
    return owners


def includes_of(path, cache={}):
    if path not in cache:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = INCLUDE.findall(f.read())
        except FileNotFoundError:
            cache[path] = []
    return cache[path]


def used_libraries(library, owners):
    """(header, owning library) for every norvik header the library's files include."""
    folder = os.path.join(SRC, library.folder)
    pending = [(os.path.join(folder, f), None) for f in library.sources + library.headers]
    seen = set()
    uses = []
    while pending:
        path, via = pending.pop()
        for header in includes_of(path):
            if (header, via) in seen:
                continue
            seen.add((header, via))
            if header not in owners:
                uses.append((header, via, "<missing>"))
                continue
            owner = owners[header]
            if owner is None:  # header-only forwarder: its includes are ours
                pending.append((os.path.join(ROOT, "src", header), via or header))
            else:
                uses.append((header, via, owner))
    return uses


def public_closure(name, libraries, memo):
    if name not in memo:
        memo[name] = {name}
        for link in libraries[name].public if name in libraries else []:
            memo[name] |= public_closure(link, libraries, memo)
    return memo[name]


def levels(libraries):
    memo = {}

    def level(name, trail=()):
        if name in trail:
            raise SystemExit("link cycle: " + " -> ".join(trail + (name,)))
        if name not in memo:
            links = [l for l in libraries[name].public + libraries[name].private if l in libraries]
            memo[name] = 0 if not links else 1 + max(level(l, trail + (name,)) for l in links)
        return memo[name]

    return {name: level(name) for name in libraries}


def layer_map(libraries):
    by_level = {}
    for name, level in levels(libraries).items():
        by_level.setdefault(level, []).append(libraries[name].module_path)
    lines = [MAP_BEGIN,
             "# The map of the layers: a module's level is the longest link path from the",
             "# core library (level 0, which holds the error hierarchy). A module uses only",
             "# modules of lower levels, and links every module whose headers it includes.",
             "# New modules take the level their links give; CI checks this block is current."]
    for level in sorted(by_level):
        words = sorted(by_level[level])
        line = "#   %d:" % level
        for word in words:
            if len(line) + 1 + len(word) > 100:
                lines.append(line)
                line = "#     "
            line += " " + word
        lines.append(line)
    lines.append(MAP_END)
    return "\n".join(lines)


def check(libraries, owners):
    problems = []
    memo = {}
    for library in sorted(libraries.values(), key=lambda l: l.name):
        direct = library.public + library.private
        reachable = {library.name}
        for link in direct:
            if link not in libraries:
                problems.append("%s links %s, which is no library of src/norvik" % (library.name, link))
                continue
            reachable |= public_closure(link, libraries, memo)
        for link in direct:
            if library.core and link in libraries and not libraries[link].core:
                problems.append("%s (core) links %s, outside core" % (library.name, link))
            if uses_trader_core(library) and link.startswith("norvik_trader_core"):
                problems.append("%s links %s: client and data modules must not use trader_core" % (library.name, link))
            problem = forbidden_link(library, link)
            if problem:
                problems.append(problem)
        for header, via, owner in used_libraries(library, owners):
            where = " (through %s)" % via if via else ""
            if owner == "<missing>":
                problems.append("%s includes %s%s, which does not exist" % (library.name, header, where))
                continue
            if library.core and not header.startswith("norvik/core/"):
                problems.append("%s (core) includes %s%s, outside core" % (library.name, header, where))
            if uses_trader_core(library) and header.startswith("norvik/trader_core/"):
                problems.append("%s includes %s%s: client and data modules must not use trader_core"
                                % (library.name, header, where))
            if owner not in reachable:
                problems.append("%s includes %s%s but does not link %s" % (library.name, header, where, owner))
    return problems


def forbidden_link(library, link):
    """The problem with `library` linking `link` under the layer rules, or None."""
    path = library.module_path
    if link == "norvik_config" and path.startswith(("utils.", "data.")):
        return "%s links %s: utils and data modules must not read the settings object" % (library.name, link)
    if path.startswith("trader_core.portfolio.") and link.startswith("norvik_data_"):
        return "%s links %s: portfolio modules must not use the data modules" % (library.name, link)
    return None


def uses_trader_core(library):
    return library.name == "norvik_client" or library.folder == "data" or library.folder.startswith("data/")


def main(argv):
    write = "--write" in argv
    quiet = "--quiet" in argv
    libraries = load()
    owners = header_owners(libraries)
    problems = check(libraries, owners)
    block = layer_map(libraries)
    if not quiet:
        print(block)
    with open(MAP_FILE) as f:
        text = f.read()
    begin, end = text.find(MAP_BEGIN), text.find(MAP_END)
    current = text[begin:end + len(MAP_END)] if begin >= 0 and end > begin else None
    if current != block:
        if write:
            text = (text[:begin] + block + text[end + len(MAP_END):]) if current is not None \
                else text.rstrip("\n") + "\n\n" + block + "\n"
            with open(MAP_FILE, "w") as f:
                f.write(text)
            print("check-layers: wrote the layer map into src/norvik/CMakeLists.txt")
        else:
            problems.append("the layer map in src/norvik/CMakeLists.txt is out of date "
                            "(run scripts/check-layers.py --write)")
    for problem in problems:
        print("check-layers: " + problem, file=sys.stderr)
    if problems:
        print("check-layers: %d problem(s)" % len(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
