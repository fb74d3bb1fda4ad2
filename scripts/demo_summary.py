#!/usr/bin/env python3
"""The demo's run summary, computed from the files a paper-trading run left.

    scripts/demo_summary.py RUN_DIR BOT_ID [--json]

RUN_DIR is the folder norvik-paper ran in; BOT_ID its --bot-id. The figures
come from the run's portfolio store (user_data/portfolios/BOT_ID.db): starting
capital, cash, realized P&L and positions with their last marks; fees and
trades from its trade rows. The simulator's own figures (RUN_DIR/sim/) are
shown beside them when present. A demo helper only: not installed.

Exit status: 0 with a summary, 1 when the run left no store (one line says so).
"""

import json
import sqlite3
import sys
from pathlib import Path


def mark(symbol, stored, avg_cost, last_prints):
    # The simulator's last print is the freshest mark; the store's last
    # revaluation price next; the average cost when neither is known.
    if symbol in last_prints:
        return {"mark": last_prints[symbol], "mark_source": "last print"}
    if stored is not None:
        return {"mark": stored, "mark_source": "last revaluation"}
    return {"mark": avg_cost, "mark_source": "at cost"}


def last_prints(sim_dir):
    summary = sim_dir / "summary.json"
    if not summary.is_file():
        return {}
    symbols = json.loads(summary.read_text()).get("symbols", {})
    return {s: v["last"] for s, v in symbols.items() if isinstance(v, dict) and v.get("last") is not None}


def read_store(path, last_prints):
    # Only read, but through a normal connection: a read-only one would leave
    # the store's -wal and -shm files behind when it closes.
    db = sqlite3.connect(path)
    try:
        meta = dict(db.execute("SELECT key, value FROM meta"))
        positions = [
            {"symbol": s, "quantity": q, "avg_cost": c, **mark(s, m, c, last_prints)}
            for s, q, c, m in db.execute(
                "SELECT symbol, quantity, avg_cost, last_price FROM positions WHERE quantity != 0 ORDER BY symbol")
        ]
        sides = dict(db.execute("SELECT upper(side), count(*) FROM trades GROUP BY upper(side)"))
        trades, fees = db.execute("SELECT count(*), coalesce(sum(fees), 0.0) FROM trades").fetchone()
    finally:
        db.close()
    initial = float(meta.get("initial_cash", 0.0))
    cash = float(meta.get("cash", 0.0))
    market_value = sum(p["quantity"] * p["mark"] for p in positions)
    unrealized = sum(p["quantity"] * (p["mark"] - p["avg_cost"]) for p in positions)
    equity = cash + market_value
    return {
        "initial_cash": initial,
        "cash": cash,
        "equity": equity,
        "return_pct": (equity / initial - 1.0) * 100.0 if initial else 0.0,
        "realized_pnl": float(meta.get("realized_pnl", 0.0)),
        "unrealized_pnl": unrealized,
        "fees": float(fees),
        "trades": int(trades),
        "buys": int(sides.get("BUY", 0)),
        "sells": int(sides.get("SELL", 0)),
        "positions": positions,
    }


def read_simulator(sim_dir):
    figures = {}
    summary = sim_dir / "summary.json"
    if summary.is_file():
        s = json.loads(summary.read_text())
        figures["trades_reported"] = s.get("telemetry", {}).get("trades_reported")
        figures["orders"] = sum(s.get("orders_by_status", {}).values())
    ledger = sim_dir / "ledger.json"
    if ledger.is_file():
        figures["ledger_cash"] = json.loads(ledger.read_text()).get("cash")
    return figures


def money(x):
    return f"{x:,.2f}"


def qty(x):
    return str(int(x)) if float(x).is_integer() else repr(x)


def render(run, bot, store, sim):
    out = []
    if store["trades"] == 0:
        out.append("Trades: no trades")
    else:
        out.append(f"Trades: {store['trades']} ({store['buys']} buys, {store['sells']} sells)")
    out.append(f"Starting capital: {money(store['initial_cash'])}")
    out.append(f"Final equity:     {money(store['equity'])} ({store['return_pct']:+.2f} %)")
    out.append(f"Cash:             {money(store['cash'])}")
    out.append(f"Realized P&L:     {money(store['realized_pnl'])}")
    out.append(f"Unrealized P&L:   {money(store['unrealized_pnl'])}")
    # The P&L lines above already carry the fees (sale fees in the realized
    # P&L, buy fees in the cost of what is held): this line is no further charge.
    out.append(f"Fees:             {money(store['fees'])} (included above)")
    if store["positions"]:
        out.append("Open positions:")
        for p in store["positions"]:
            out.append(f"  {p['symbol']}: {qty(p['quantity'])} @ avg {money(p['avg_cost'])}, mark {money(p['mark'])} ({p['mark_source']})")
    else:
        out.append("Open positions: none")
    if sim:
        words = []
        if sim.get("trades_reported") is not None:
            words.append(f"{sim['trades_reported']} trades reported to it by the engine")
        if sim.get("orders") is not None:
            words.append(f"{sim['orders']} orders sent to its order book (the LIVE road fills locally)")
        if sim.get("ledger_cash") is not None:
            words.append(f"ledger cash {money(float(sim['ledger_cash']))} (engine cash {money(store['cash'])})")
        out.append("Simulator: " + "; ".join(words))
    accounts = sorted(run.glob(f"user_data/accounts/**/*{bot}*.json"))
    out.append("Files:")
    out.append(f"  store:         {run / 'user_data' / 'portfolios' / (bot + '.db')}")
    for account in accounts:
        out.append(f"  account file:  {account}")
    for trades in sorted(run.glob(f"**/streams/{bot}/trades.jsonl")) or sorted(run.glob(f"logs/**/{bot}/trades.jsonl")):
        out.append(f"  trades stream: {trades}")
    return out


def main(argv):
    if len(argv) < 3 or (len(argv) == 4 and argv[3] != "--json") or len(argv) > 4:
        print("usage: demo_summary.py RUN_DIR BOT_ID [--json]", file=sys.stderr)
        return 2
    run, bot = Path(argv[1]).resolve(), argv[2]
    store_path = run / "user_data" / "portfolios" / f"{bot}.db"
    if not store_path.is_file():
        print(f"The run left no portfolio store ({store_path}): it ended before trading started.")
        return 1
    store = read_store(store_path, last_prints(run / "sim"))
    sim = read_simulator(run / "sim")
    if len(argv) == 4:
        print(json.dumps({**store, "simulator": sim}, indent=2))
    else:
        print("\n".join(render(run, bot, store, sim)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
