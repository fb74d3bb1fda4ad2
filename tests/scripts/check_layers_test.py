#!/usr/bin/env python3
"""The layer rules of scripts/check-layers.py, on small made-up module graphs."""

import importlib.machinery
import os
import sys
import types
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The script's name has a hyphen, so it is loaded from its path.
_loader = importlib.machinery.SourceFileLoader("check_layers", os.path.join(ROOT, "scripts", "check-layers.py"))
check_layers = types.ModuleType(_loader.name)
check_layers.__file__ = _loader.path
_loader.exec_module(check_layers)


def module(path, links=(), folder=None):
    name = "norvik_" + path.replace(".", "_")
    if folder is None:
        folder = "/".join(path.split(".")[:-1])
    return check_layers.Library(name, path, folder, [], list(links), [])


def problems_of(*modules):
    libraries = {m.name: m for m in modules}
    return check_layers.check(libraries, {})


class LayerRules(unittest.TestCase):
    def test_forbidden_links_are_reported_and_allowed_ones_are_not(self):
        config = module("config", ["norvik_core"], folder="")
        data_service = module("data.data_service")
        core = check_layers.Library("norvik_core", "norvik_core", "core", [], [], [])
        cases = [
            # (module, its links, the words a problem must hold, or None when allowed)
            ("utils.clock_tools", ["norvik_config"], "utils and data modules must not read the settings object"),
            ("data.pulse_client", ["norvik_config"], "utils and data modules must not read the settings object"),
            ("trader_core.portfolio.service", ["norvik_data_data_service"],
             "portfolio modules must not use the data modules"),
            ("utils.clock_tools", ["norvik_core"], None),
            ("trader_core.portfolio.service", ["norvik_core"], None),
            ("trader_core.execution.cycle_engine", ["norvik_config", "norvik_data_data_service"], None),
            ("auth", ["norvik_config"], None),
        ]
        for path, links, expected in cases:
            with self.subTest(module=path, links=links):
                library = module(path, links, folder="" if "." not in path else None)
                found = [p for p in problems_of(core, config, data_service, library) if p.startswith(library.name + " ")]
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])


if __name__ == "__main__":
    sys.argv[1:] = []
    unittest.main()
