/*
 * Holds the dashboard's whole web page as one constant text and hands out a view of it. The markup
 * carries no figures: its script fetches /api/state at load and every two seconds, and render()
 * fills the cards, tables and chart from that JSON. The session table has its own request, made
 * when the open session's id changes or the last request is over 30 seconds old; in between,
 * sessions() redraws the rows already held with the newest state. The script finds elements by id,
 * so an id renamed in the markup must be renamed in the script too.
 */
#include "norvik/dashboard/runtime_page.hpp"

namespace norvik::dashboard::runtime::detail {

namespace {

// The text ends at the first closing parenthesis followed by PAGE and a quote, so that sequence
// must not occur inside. Values enter the page through textContent, dataset or setAttribute, so
// state text is never parsed as markup. render() sets texts before any call of shown(), which
// looks times up there. In chart() one point without a readable time switches the whole axis to
// point order. Tick spacing is the first step giving at most six intervals: a span of 600 seconds
// gets 120, since 60 would give ten. The zone offset is added before rounding and taken off after,
// so ticks fall on round exchange times.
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
  .card .value { font-size: 1.2rem; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
  table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
  th, td { text-align: right; padding: 0.25rem 0.4rem; border-bottom: 1px solid var(--line); white-space: nowrap; }
  th:first-child, td:first-child { text-align: left; }
  th { color: var(--muted); font-weight: 600; font-size: 0.8rem; }
  .up { color: var(--up); } .down { color: var(--down); }
  .empty { color: var(--muted); font-style: italic; }
  /* The chart and the wide tables take the whole row, and a table wider
     than its box scrolls inside it: no column is ever hidden under a
     neighbour or past the window's edge. */
  .wide { grid-column: 1 / -1; }
  .table-box { overflow-x: auto; }
  tr.current td:first-child { font-weight: 600; }
  .badge { font-size: 0.75rem; color: #fff; background: var(--accent); border-radius: 3px; padding: 0 0.3rem; margin-left: 0.3rem; }
  svg { width: 100%; height: auto; display: block; }
  svg .grid { stroke: var(--line); stroke-width: 1; }
  svg .axis { fill: var(--muted); font-size: 11px; }
  svg .tick { stroke: var(--line); stroke-width: 1; stroke-dasharray: 2 3; }
  svg .curve { fill: none; stroke: var(--accent); stroke-width: 2; }
  svg .cycles { fill: none; stroke: #9aa9c9; stroke-width: 1; stroke-dasharray: 4 3; }
  svg circle.curve { fill: var(--accent); stroke: none; }
  svg circle.cycles { fill: #9aa9c9; stroke: none; }
  svg .point { fill: var(--accent); }
  #error { color: var(--down); }
</style>
</head>
<body data-state="loading">
<header>
  <h1>Bot <span id="bot-id"></span></h1>
  <span class="meta">status <b id="status"></b></span>
  <span class="meta">updated <span id="updated-at"></span></span>
  <span class="meta">times in <span id="time-zone"></span></span>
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
  <section id="chart-box" class="wide">
    <h2>Equity curve</h2>
    <svg id="equity-chart" viewBox="0 0 1000 290" role="img" aria-label="Equity curve"></svg>
  </section>
  <section class="wide">
    <h2>Positions</h2>
    <div class="table-box"><table id="positions">
      <thead><tr><th>Symbol</th><th>Qty</th><th>Avg cost</th><th>Mark</th><th>Market value</th><th>Unrealized P&amp;L</th></tr></thead>
      <tbody></tbody>
    </table></div>
  </section>
  <section class="wide">
    <h2>Recent trades</h2>
    <div class="table-box"><table id="trades">
      <thead><tr><th>Time</th><th>Symbol</th><th>Side</th><th>Qty</th><th>Price</th><th>Realized P&amp;L</th></tr></thead>
      <tbody></tbody>
    </table></div>
  </section>
  <section class="wide">
    <h2>Sessions</h2>
    <div class="table-box"><table id="sessions">
      <thead><tr><th>Session</th><th>Points</th><th>Trades</th><th>Last equity</th></tr></thead>
      <tbody></tbody>
    </table></div>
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
  // How a time text is shown: the server's text in the exchange's zone
  // (state.time_text), else the text as it came.
  var texts = {};
  function shown(t) { var s = plain(t); return Object.prototype.hasOwnProperty.call(texts, s) ? texts[s] : s; }
  // Times of the form the engine writes (ISO 8601 with an offset or "Z").
  function when(t) {
    if (!/^\d{4}-\d\d-\d\d[T ]\d\d:\d\d/.test(t)) return null;
    var ms = Date.parse(t.replace(" ", "T")); return isFinite(ms) ? ms : null;
  }
  var STEPS = [15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800].map(function (s) { return s * 1000; });
  function svgEl(name, attrs, label) {
    var el = document.createElementNS(SVG, name);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, attrs[k]); });
    if (label !== undefined) el.textContent = label;
    return el;
  }
  // history: the cycle points (circles); curve: the run's curve (the line).
  function chart(history, curve, zoneOffset) {
    var svg = document.getElementById("equity-chart");
    svg.replaceChildren();
    function points(rows) {
      return list(rows).map(function (h) { var t = plain(h.timestamp); return { t: t, ms: when(t), e: num(h.equity) }; })
        .filter(function (p) { return p.e !== null; });
    }
    var pts = points(history), run = points(curve), all = pts.concat(run);
    svg.dataset.points = String(pts.length);
    if (!all.length) {
      svg.appendChild(svgEl("text", { x: 500, y: 140, "text-anchor": "middle", "class": "axis" }, "No equity points yet"));
      return;
    }
    var es = all.map(function (p) { return p.e; });
    var lo = Math.min.apply(null, es), hi = Math.max.apply(null, es);
    if (hi === lo) { hi += 1; lo -= 1; }
    var left = 100, right = 990, top = 10, bottom = 240;
    function y(e) { return bottom - (e - lo) / (hi - lo) * (bottom - top); }
    [lo, (lo + hi) / 2, hi].forEach(function (v) {
      svg.appendChild(svgEl("line", { x1: left, x2: right, y1: y(v), y2: y(v), "class": "grid" }));
      svg.appendChild(svgEl("text", { x: left - 6, y: y(v) + 4, "text-anchor": "end", "class": "axis" }, money(v)));
    });
    // A time axis when every point has a time; else the points in order.
    var timed = all.every(function (p) { return p.ms !== null; });
    var x;
    if (timed) {
      var ms = all.map(function (p) { return p.ms; });
      var t0 = Math.min.apply(null, ms), t1 = Math.max.apply(null, ms);
      // At least two minutes shown, so that a young run has labels too.
      if (t1 - t0 < 120000) { var mid = (t0 + t1) / 2; t0 = mid - 60000; t1 = mid + 60000; }
      var off = zoneOffset;
      x = function (p) { return left + (p.ms - t0) / (t1 - t0) * (right - left); };
      var step = STEPS[STEPS.length - 1];
      for (var i = 0; i < STEPS.length; i++) { if ((t1 - t0) / STEPS[i] <= 6) { step = STEPS[i]; break; } }
      var shift = off * 60000, dated = t1 - t0 >= 86400000;
      for (var t = Math.ceil((t0 + shift) / step) * step - shift; t <= t1; t += step) {
        var at = left + (t - t0) / (t1 - t0) * (right - left), wall = new Date(t + shift).toISOString();
        svg.appendChild(svgEl("line", { x1: at, x2: at, y1: top, y2: bottom, "class": "tick" }));
        svg.appendChild(svgEl("text", { x: at, y: bottom + 18, "text-anchor": "middle", "class": "axis x-tick", "data-time": String(t) },
          dated ? wall.slice(5, 10) + " " + wall.slice(11, 16) : wall.slice(11, step < 60000 ? 19 : 16)));
      }
      svg.appendChild(svgEl("text", { x: right, y: bottom + 42, "text-anchor": "end", "class": "axis x-caption" }, "time"));
    } else {
      var order = function (rows) { return function (p) { var i = rows.indexOf(p), n = rows.length; return n < 2 ? (left + right) / 2 : left + i * (right - left) / (n - 1); }; };
      var xp = order(pts), xr = order(run);
      x = function (p) { return pts.indexOf(p) >= 0 ? xp(p) : xr(p); };
    }
    // A line through the rows (one row: a dot), carrying how many rows it
    // draws and the times of its ends.
    function polyline(rows, cls) {
      if (!rows.length) return;
      var attrs = { "class": cls, "data-points": String(rows.length), "data-first": rows[0].t, "data-last": rows[rows.length - 1].t };
      if (rows.length === 1) {
        attrs.cx = x(rows[0]); attrs.cy = y(rows[0].e); attrs.r = "2.5";
        svg.appendChild(svgEl("circle", attrs));
        return;
      }
      attrs.points = rows.map(function (p) { return x(p) + "," + y(p.e); }).join(" ");
      svg.appendChild(svgEl("polyline", attrs));
    }
    polyline(pts, "cycles");
    polyline(run, "curve");
    pts.forEach(function (p) {
      var c = svgEl("circle", { cx: x(p), cy: y(p.e), r: "3.5", "class": "point", "data-timestamp": p.t, "data-equity": String(p.e) });
      c.appendChild(svgEl("title", {}, shown(p.t) + "  " + money(p.e)));
      svg.appendChild(c);
    });
  }
  function render(s) {
    var bot = s.bot && typeof s.bot === "object" ? s.bot : {};
    texts = s.time_text && typeof s.time_text === "object" ? s.time_text : {};
    var zone = s.time_zone && typeof s.time_zone === "object" ? s.time_zone : {};
    text("time-zone", plain(zone.label) || "UTC");
    text("bot-id", plain(bot.id));
    text("status", plain(s.status));
    text("updated-at", shown(s.updated_at) || "–");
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
      cell(tr, shown(t.timestamp)); cell(tr, plain(t.symbol));
      cell(tr, plain(t.side), plain(t.side).toUpperCase() === "BUY" ? "up" : "down");
      cell(tr, plain(t.quantity)); cell(tr, money(t.price)); signed(cell(tr, money(pnl)), pnl);
    });
    var c = s.last_cycle && typeof s.last_cycle === "object" ? s.last_cycle : {};
    // A live run has no cycles: no card of a cycle that is not there.
    document.getElementById("last-cycle").hidden = !plain(c.timestamp) || s.status === "live";
    text("cycle-time", shown(c.timestamp) || "–");
    text("cycle-trades", String(list(c.trades).length));
    text("cycle-batches", String(list(c.batches).length));
    text("cycle-fees", money(c.total_fees));
    text("cycle-slippage", money(c.avg_slippage_bps));
    var off = num(zone.utc_offset_minutes);
    chart(s.equity_history, s.equity_curve, off === null ? 0 : off);
  }
  var state = {}, sessionRows = [], sessionsFor, sessionsAt = 0;
  function sessions() {
    fill("sessions", sessionRows, 4, function (tr, r) {
      var h = list(r.equity_history), last = h.length ? h[h.length - 1] : {};
      var current = r.current === true, trades = list(r.trades).length, equity = last.equity;
      tr.dataset.session = plain(r.session_id);
      if (current) {
        // The open session's figures are the run's own, as they come.
        tr.className = "current";
        var run = num(state.run_trades); if (run !== null && run > trades) trades = run;
        if (num(state.equity) !== null) equity = state.equity;
      }
      var td = cell(tr, plain(r.session_id));
      if (current) td.appendChild(element("span", "badge", "current"));
      cell(tr, String(h.length)); cell(tr, String(trades)); cell(tr, money(equity));
    });
  }
  function element(name, cls, v) { var el = document.createElement(name); el.className = cls; el.textContent = v; return el; }
  function loadSessions(key) {
    sessionsFor = key; sessionsAt = Date.now();
    return fetch("/api/sessions", { cache: "no-store" }).then(function (r) { return r.ok ? r.json() : []; })
      .then(function (rows) { sessionRows = list(rows); }).catch(function () { sessionRows = []; }).then(sessions);
  }
  function load() {
    return fetch("/api/state", { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error("state request failed: " + r.status);
      return r.json();
    }).then(function (s) {
      state = s && typeof s === "object" ? s : {};
      render(state); text("error", ""); document.body.dataset.state = "ready";
      var key = plain(state.current_session);
      if (key !== sessionsFor || Date.now() - sessionsAt > 30000) return loadSessions(key);
      sessions();
    }).catch(function (e) {
      text("error", String(e && e.message ? e.message : e));
      if (document.body.dataset.state !== "ready") document.body.dataset.state = "error";
      if (sessionsFor === undefined) loadSessions("");
    });
  }
  load();
  setInterval(load, 2000);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the life of the program
// and no call copies the page. It is the same text for every bot and every request; whatever
// differs between runs reaches the browser through the JSON answers. The view's length is counted
// up to the first null character, so one placed inside the page text would cut the page short
// there.
std::string_view page_html() { return kPage; }

}  // namespace norvik::dashboard::runtime::detail
