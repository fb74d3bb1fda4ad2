#!/usr/bin/env python3
"""The demo's run summary as text (scripts/demo_summary.py render())."""

import importlib.machinery
import os
import tempfile
import types
import unittest
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_loader = importlib.machinery.SourceFileLoader("demo_summary", os.path.join(ROOT, "scripts", "demo_summary.py"))
demo_summary = types.ModuleType(_loader.name)
demo_summary.__file__ = _loader.path
_loader.exec_module(demo_summary)


def store(**figures):
    base = {"initial_cash": 1_000_000.0, "cash": 989_954.25, "equity": 999_990.0, "return_pct": -0.001,
            "realized_pnl": -12.5, "unrealized_pnl": 2.5, "fees": 77.25, "trades": 3, "buys": 2, "sells": 1,
            "positions": []}
    base.update(figures)
    return base


class FeesLine(unittest.TestCase):
    def lines(self, figures):
        with tempfile.TemporaryDirectory() as run:
            return demo_summary.render(Path(run), "demo", figures, {})

    def test_fees_are_shown_as_part_of_the_pnl_above_not_a_further_charge(self):
        for fees, text in [(77.25, "77.25"), (0.0, "0.00"), (12345.5, "12,345.50")]:
            with self.subTest(fees=fees):
                lines = self.lines(store(fees=fees))
                fee_lines = [line for line in lines if line.startswith("Fees:")]
                self.assertEqual(fee_lines, [f"Fees:             {text} (included above)"])
                # "Above" holds the P&L lines that carry them.
                at = lines.index(fee_lines[0])
                self.assertTrue(lines[at - 2].startswith("Realized P&L:"), lines)
                self.assertTrue(lines[at - 1].startswith("Unrealized P&L:"), lines)


if __name__ == "__main__":
    unittest.main()
