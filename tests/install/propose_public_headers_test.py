#!/usr/bin/env python3
"""cmake/propose_public_headers.py on a small made-up source tree: what it
proposes to add to the list of public headers and to drop from it.

usage: propose_public_headers_test.py <propose_public_headers.py>
"""

import os
import subprocess
import sys
import tempfile
import unittest

PROPOSER = None

# name -> text of a header under norvik/ of the made-up tree.
HEADERS = {
    "public.hpp": '#pragma once\n// norvik.public: what users call.\n#include "norvik/pulled_in.hpp"\n',
    "unlisted.hpp": "#pragma once\n// norvik.unlisted: public too, but nobody listed it.\n",
    "thing_detail.hpp": "#pragma once\n// Shared by the thing sources.\n",
    # A blank line between "#pragma once" and the opening comment.
    "locks.hpp": "#pragma once\n\n// Internal to the store library: its lock rules.\n",
    "private_words.hpp": "#pragma once\n// Private to the window sources: the grid.\n",
    "never_public.hpp": "#pragma once\n// A stream type. Header only; never part of\n// a public header.\n",
    "fragment.hpp": "// Not a header of its own: included inside a namespace.\n",
    "pulled_in.hpp": "#pragma once\n// Internal to norvik.public: included by its public header.\n",
    "mentions.hpp": "#pragma once\n// Reads what the internal parts of a store hold.\n",
}


class ProposerTest(unittest.TestCase):
    def propose(self, listed):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", "norvik"))
            for name, text in HEADERS.items():
                with open(os.path.join(root, "src", "norvik", name), "w", encoding="utf-8") as f:
                    f.write(text)
            list_path = os.path.join(root, "public-headers.txt")
            with open(list_path, "w", encoding="utf-8") as f:
                f.write("# reviewed\n" + "".join("norvik/%s\n" % name for name in listed))
            done = subprocess.run([sys.executable, PROPOSER, os.path.join(root, "src"), list_path],
                                  capture_output=True, text=True, check=False)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.splitlines()

    def test_every_header_listed(self):
        lines = self.propose(sorted(HEADERS) + ["gone.hpp"])
        self.assertEqual(sorted(lines), sorted([
            "- norvik/fragment.hpp (says \"Not a header of its own\")",
            "- norvik/locks.hpp (says \"Internal to\")",
            "- norvik/never_public.hpp (says \"never part of a public header\")",
            "- norvik/private_words.hpp (says \"Private to\")",
            "- norvik/thing_detail.hpp (named *_detail.hpp)",
            "! norvik/gone.hpp",
        ]))

    def test_nothing_listed(self):
        self.assertEqual(self.propose([]), [
            "+ norvik/mentions.hpp",
            "+ norvik/public.hpp",
            "+ norvik/pulled_in.hpp",
            "+ norvik/unlisted.hpp",
        ])

    def test_rule_and_list_agree(self):
        self.assertEqual(self.propose(["mentions.hpp", "public.hpp", "pulled_in.hpp", "unlisted.hpp"]), [])


if __name__ == "__main__":
    PROPOSER = sys.argv.pop(1)
    unittest.main()
