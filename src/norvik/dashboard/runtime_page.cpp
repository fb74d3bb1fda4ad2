#include "norvik/dashboard/runtime_page.hpp"

namespace norvik::dashboard::runtime::detail {

namespace {

constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>norvik dashboard</title>
<style>
  :root { --fg: #1d2433; --muted: #66708a; --line: #dde2ec; --up: #127a3a; --down: #b3261e; --accent: #2b5cd6; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; color: var(--fg); background: #f5f7fb; }
  header { display: flex; align-items: baseline; gap: 1rem; padding: 0.8rem 1.2rem; background: #fff; border-bottom: 1px solid var(--line); }
  header h1 { font-size: 1.1rem; margin: 0; }
  header .meta { color: var(--muted); }
  main { padding: 1rem 1.2rem; display: grid; gap: 1rem; grid-template-columns: repeat(auto-fit, minmax(420px, 1fr)); }
  section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 0.8rem 1rem; }
  section h2 { font-size: 0.95rem; margin: 0 0 0.6rem; color: var(--muted); font-weight: 600; }
  .cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(130px, 1fr)); gap: 0.6rem; }
  .card .label { color: var(--muted); font-size: 0.8rem; }
  .card .value { font-size: 1.2rem; font-variant-numeric: tabular-nums; }
  table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
  th, td { text-align: right; padding: 0.25rem 0.4rem; border-bottom: 1px solid var(--line); white-space: nowrap; }
  th:first-child, td:first-child { text-align: left; }
  th { color: var(--muted); font-weight: 600; font-size: 0.8rem; }
  .up { color: var(--up); } .down { color: var(--down); }
  .empty { color: var(--muted); font-style: italic; }
  #chart-box { grid-column: 1 / -1; }
  svg { width: 100%; height: auto; display: block; }
  svg .grid { stroke: var(--line); stroke-width: 1; }
  svg .axis { fill: var(--muted); font-size: 11px; }
  svg .curve { fill: none; stroke: var(--accent); stroke-width: 2; }
  svg .reval { fill: none; stroke: #9aa9c9; stroke-width: 1; stroke-dasharray: 4 3; }
  svg .point { fill: var(--accent); }
  #error { color: var(--down); }
</style>
</head>
<body data-state="loading">
<header>
  <h1>Bot <span id="bot-id"></span></h1>
  <span class="meta">status <b id="status"></b></span>
  <span class="meta">updated <span id="updated-at"></span></span>
  <span class="meta" id="error"></span>
</header>
<main>
  <section id="summary">
    <h2>Account</h2>
    <div class="cards">
      <div class="card"><div class="label">Equity</div><div class="value" id="equity"></div></div>
      <div class="card"><div class="label">Cash</div><div class="value" id="cash"></div></div>
      <div class="card"><div class="label">Positions value</div><div class="value" id="positions-value"></div></div>
      <div class="card"><div class="label">Unrealized P&amp;L</div><div class="value" id="unrealized"></div></div>
    </div>
  </section>
  <section id="last-cycle">
    <h2>Last cycle</h2>
    <table><tbody>
      <tr><td>Time</td><td id="cycle-time"></td></tr>
      <tr><td>Trades</td><td id="cycle-trades"></td></tr>
      <tr><td>Batches</td><td id="cycle-batches"></td></tr>
      <tr><td>Total fees</td><td id="cycle-fees"></td></tr>
      <tr><td>Avg slippage (bps)</td><td id="cycle-slippage"></td></tr>
    </tbody></table>
  </section>
  <section id="chart-box">
    <h2>Equity curve</h2>
    <svg id="equity-chart" viewBox="0 0 1000 260" role="img" aria-label="Equity curve"></svg>
  </section>
  <section>
    <h2>Positions</h2>
    <table id="positions">
      <thead><tr><th>Symbol</th><th>Qty</th><th>Avg cost</th><th>Mark</th><th>Market value</th><th>Unrealized P&amp;L</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section>
    <h2>Recent trades</h2>
    <table id="trades">
      <thead><tr><th>Time</th><th>Symbol</th><th>Side</th><th>Qty</th><th>Price</th><th>Realized P&amp;L</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section>
    <h2>Sessions</h2>
    <table id="sessions">
      <thead><tr><th>Session</th><th>Points</th><th>Trades</th><th>Last equity</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
</main>
<script>
"use strict";
(function () {
  var SVG = "http://www.w3.org/2000/svg";
  function num(v) { var n = typeof v === "string" ? parseFloat(v) : v; return typeof n === "number" && isFinite(n) ? n : null; }
  function money(v) { var n = num(v); return n === null ? "–" : n.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 }); }
  function plain(v) { return v === null || v === undefined ? "" : String(v); }
  function text(id, v) { document.getElementById(id).textContent = v; }
  function signed(el, v) { var n = num(v); el.classList.toggle("up", n !== null && n > 0); el.classList.toggle("down", n !== null && n < 0); }
  function cell(tr, v, cls) { var td = document.createElement("td"); td.textContent = v; if (cls) td.className = cls; tr.appendChild(td); return td; }
  function fill(id, rows, columns, build) {
    var body = document.querySelector("#" + id + " tbody");
    body.replaceChildren();
    if (!rows.length) {
      var tr = document.createElement("tr"); var td = cell(tr, "none", "empty"); td.colSpan = columns; body.appendChild(tr); return;
    }
    rows.forEach(function (row) { var tr = document.createElement("tr"); build(tr, row); body.appendChild(tr); });
  }
  function list(v) { return Array.isArray(v) ? v : []; }
  function mark(p, prices) {
    var m = num(p.current_price); if (m === null) m = num(p.last_price);
    if (m === null && prices && typeof prices === "object") m = num(prices[p.symbol]);
    return m;
  }
  function chart(history, curve) {
    var svg = document.getElementById("equity-chart");
    svg.replaceChildren();
    var pts = list(history).map(function (h) { return { t: plain(h.timestamp), e: num(h.equity) }; }).filter(function (p) { return p.e !== null; });
    var rev = list(curve).map(function (h) { return num(h.equity); }).filter(function (e) { return e !== null; });
    var all = pts.map(function (p) { return p.e; }).concat(rev);
    svg.dataset.points = String(pts.length);
    if (!all.length) {
      var none = document.createElementNS(SVG, "text"); none.setAttribute("x", "500"); none.setAttribute("y", "130");
      none.setAttribute("text-anchor", "middle"); none.setAttribute("class", "axis"); none.textContent = "No equity points yet";
      svg.appendChild(none); return;
    }
    var lo = Math.min.apply(null, all), hi = Math.max.apply(null, all);
    if (hi === lo) { hi += 1; lo -= 1; }
    var left = 100, right = 990, top = 10, bottom = 240;
    function y(e) { return bottom - (e - lo) / (hi - lo) * (bottom - top); }
    function x(i, n) { return n < 2 ? (left + right) / 2 : left + i * (right - left) / (n - 1); }
    [lo, (lo + hi) / 2, hi].forEach(function (v) {
      var line = document.createElementNS(SVG, "line");
      line.setAttribute("x1", left); line.setAttribute("x2", right); line.setAttribute("y1", y(v)); line.setAttribute("y2", y(v));
      line.setAttribute("class", "grid"); svg.appendChild(line);
      var label = document.createElementNS(SVG, "text"); label.setAttribute("x", left - 6); label.setAttribute("y", y(v) + 4);
      label.setAttribute("text-anchor", "end"); label.setAttribute("class", "axis"); label.textContent = money(v); svg.appendChild(label);
    });
    function polyline(values, cls) {
      if (values.length < 2) return;
      var p = document.createElementNS(SVG, "polyline");
      p.setAttribute("points", values.map(function (e, i) { return x(i, values.length) + "," + y(e); }).join(" "));
      p.setAttribute("class", cls); svg.appendChild(p);
    }
    polyline(rev, "reval");
    polyline(pts.map(function (p) { return p.e; }), "curve");
    pts.forEach(function (p, i) {
      var c = document.createElementNS(SVG, "circle");
      c.setAttribute("cx", x(i, pts.length)); c.setAttribute("cy", y(p.e)); c.setAttribute("r", "3.5");
      c.setAttribute("class", "point"); c.setAttribute("data-timestamp", p.t); c.setAttribute("data-equity", String(p.e));
      var title = document.createElementNS(SVG, "title"); title.textContent = p.t + "  " + money(p.e); c.appendChild(title);
      svg.appendChild(c);
    });
  }
  function render(s) {
    var bot = s.bot && typeof s.bot === "object" ? s.bot : {};
    text("bot-id", plain(bot.id));
    text("status", plain(s.status));
    text("updated-at", plain(s.updated_at) || "–");
    text("equity", money(s.equity));
    text("cash", money(s.cash));
    text("positions-value", money(s.positions_value));
    var positions = list(s.positions), unrealized = 0, known = false;
    fill("positions", positions, 6, function (tr, p) {
      tr.dataset.symbol = plain(p.symbol);
      var m = mark(p, s.prices), u = num(p.unrealized_pnl);
      if (u !== null) { unrealized += u; known = true; }
      cell(tr, plain(p.symbol)); cell(tr, plain(p.qty !== undefined ? p.qty : p.quantity));
      cell(tr, money(p.avg_cost)); cell(tr, money(m)); cell(tr, money(p.market_value));
      signed(cell(tr, money(u)), u);
    });
    var el = document.getElementById("unrealized"); el.textContent = known ? money(unrealized) : "–"; signed(el, known ? unrealized : null);
    fill("trades", list(s.recent_trades).slice(-20).reverse(), 6, function (tr, t) {
      var pnl = num(t.pnl_realized);
      cell(tr, plain(t.timestamp)); cell(tr, plain(t.symbol));
      cell(tr, plain(t.side), plain(t.side).toUpperCase() === "BUY" ? "up" : "down");
      cell(tr, plain(t.quantity)); cell(tr, money(t.price)); signed(cell(tr, money(pnl)), pnl);
    });
    var c = s.last_cycle && typeof s.last_cycle === "object" ? s.last_cycle : {};
    text("cycle-time", plain(c.timestamp) || "–");
    text("cycle-trades", String(list(c.trades).length));
    text("cycle-batches", String(list(c.batches).length));
    text("cycle-fees", money(c.total_fees));
    text("cycle-slippage", money(c.avg_slippage_bps));
    chart(s.equity_history, s.equity_curve);
  }
  function sessions(rows) {
    fill("sessions", list(rows), 4, function (tr, r) {
      var h = list(r.equity_history), last = h.length ? h[h.length - 1] : {};
      cell(tr, plain(r.session_id)); cell(tr, String(h.length)); cell(tr, String(list(r.trades).length)); cell(tr, money(last.equity));
    });
  }
  function load() {
    return fetch("/api/state", { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error("state request failed: " + r.status);
      return r.json();
    }).then(function (s) {
      render(s); text("error", ""); document.body.dataset.state = "ready";
    }).catch(function (e) {
      text("error", String(e && e.message ? e.message : e));
      if (document.body.dataset.state !== "ready") document.body.dataset.state = "error";
    });
  }
  fetch("/api/sessions", { cache: "no-store" }).then(function (r) { return r.ok ? r.json() : []; }).then(sessions).catch(function () { sessions([]); });
  load();
  setInterval(load, 2000);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string_view page_html() { return kPage; }

}  // namespace norvik::dashboard::runtime::detail
