#pragma once
// norvik.dashboard.runtime: DashboardHandle, the small local web page that
// shows one bot's paper-trading run while it runs.
//
// The handle keeps the dashboard state in memory and serves it over HTTP on
// an owned thread:
//   GET /              one page (HTML, CSS and a small inline script, no
//                      outside assets): the equity curve as a chart over a
//                      time axis (equity_curve as the line, the cycles'
//                      equity_history points as dots), cash, equity,
//                      positions with marks and unrealized P&L, recent
//                      trades, the last cycle (hidden while there is none or
//                      the run is live) and the sessions. Every time on it
//                      is the exchange's wall clock to the second
//                      ("2026-12-15 14:03:07"), the zone named once in the
//                      page header. The script reads /api/state every two
//                      seconds, and /api/sessions when the open session
//                      changes and every half minute.
//   GET /api/state     the dashboard state as JSON: the history hydrator's
//                      DashboardSnapshot {"bot": {"id", "symbols"}, "status",
//                      "equity", "cash", "positions_value", "positions",
//                      "prices", "metrics", "recent_trades", "last_cycle",
//                      "equity_history", "updated_at"} followed by
//                      "equity_curve" (the run's curve: the state source's
//                      when one is set, else the latest revaluation's),
//                      "run_trades" (fills taken from the trades stream
//                      since start()), "current_session" (the id of the
//                      session open now, else null), "time_zone" {"name",
//                      "utc_offset_minutes", "label"} (the exchange's zone,
//                      runtime_time.hpp) and "time_text" (each time text of
//                      updated_at, last_cycle, recent_trades and
//                      equity_history mapped to how the page shows it, for
//                      the texts that are ISO 8601 date-times).
//   GET /api/sessions  SessionHistoryHydrator::load_all_sessions(10), the
//                      open session (the active-session pointer's, while its
//                      info has no end time) marked "current": true and put
//                      first when the registry's list lacks it (a session
//                      without equity records, as a bar-close run leaves).
// HEAD is answered like GET without a body; other methods get 405, other
// paths 404. The query string of a request is ignored and never logged; the
// page shows no token and no URL query.
//
// start() restores the state from what earlier runs left on disk
// (SessionHistoryHydrator(bot_id, log_dir).load_latest_session()), then
// binds host:port and prints "Dashboard running at <url>" once (log_line).
// publish() keeps the state current: the engine hands it every report meant
// for the dashboard (its in-process push):
//   - {"type": "revaluation", ...}: equity, cash, positions_value,
//     positions, equity_curve and updated_at (the message's timestamp),
//     and status "live" unless a polling cycle was reported since start();
//   - a message without "type" is a cycle report: status, equity, cash,
//     positions_value, positions, prices, metrics, recent_trades,
//     last_cycle {timestamp, trades, batches, total_fees,
//     avg_slippage_bps} and updated_at, and one point {"timestamp",
//     "equity", "cash", "positions_value", "status", "total_fees",
//     "avg_slippage_bps"} appended to equity_history (the newest
//     kEquityHistoryLimit points are kept);
//   - any other message (the intraday points of the callback sink, say) and
//     anything that is not a JSON object are ignored.
// A bar-close run reports no cycle, so its fills come from the trading
// logger's trades stream, <log_dir>/streams/<bot_id>/trades.jsonl: the lines
// appended since start() are added to recent_trades (newest 1,000 kept) each
// time the state is read or a report arrives, and they too set status "live"
// unless a polling cycle was reported. A cycle report's own list of recent
// trades replaces what was there, fills taken before it included. The
// initial portfolio sync's report (status "running") comes on either road and
// does not count as a polling cycle.
//
// The pushes come when the engine sends them (a polling run's cycles, one
// revaluation per revaluation interval), so a run also sets a state source
// (set_state_source(); books_source() of runtime_books.hpp reads the run's
// portfolio service). It is read at every read of the state, and its
// "equity", "cash", "positions_value", "positions" and "equity_curve" are
// what is served: account and positions agree with the trades list within
// one page refresh of a fill, and the curve spans the run, drawn from the
// equity points the service stored. Against a backend that values the
// portfolio the engine does not revalue between bars: the run's curve holds
// the few points its own steps stored, or none, and nothing is drawn in
// their place.
//
// The handle binds whatever host it is given: which hosts a caller may ask
// for is the caller's rule. Binding a host that is not loopback logs one
// warning, since the page then shows the portfolio to the network.
//
// Threads: every member is safe from any thread. publish() never throws and
// never blocks on the network: it takes the state lock for a short update.
// A read of the state calls the state source on the reading thread, outside
// the handle's locks.
// close() stops the server and joins its thread; it must not be called from
// the server thread (nothing of ours runs there). Publishing after close()
// still updates the state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvik::dashboard::runtime {

using Json = nlohmann::ordered_json;
// The engine's in-process push (the same callable type as the telemetry
// sinks' InProcessPush).
using Publisher = std::function<void(const Json&)>;
// What the run's own books say at the moment of a read (see
// set_state_source()): a JSON object whose "equity", "cash",
// "positions_value", "positions" and "equity_curve" replace the state's.
using StateSource = std::function<Json()>;

// The module's logger name; the web server's access lines go to it too.
inline constexpr std::string_view kLoggerName = "norvik.dashboard.runtime";
// Points of equity_history kept in memory.
inline constexpr std::size_t kEquityHistoryLimit = 5000;
// Sessions listed by /api/sessions.
inline constexpr std::int64_t kSessionsListed = 10;

struct DashboardOptions {
    std::string bot_id{};
    std::vector<std::string> symbols{};
    std::string host = "127.0.0.1";
    // 0: a free port chosen by the system (see bound_port()).
    int port = 8787;
    // Level of the web server's own lines: "debug" logs one access line per
    // request (method, path without query, status); "info", "warning",
    // "error" and "critical" log less. Case is ignored.
    std::string log_level = "warning";
    // Where the runs' files are; the bot's own are under <log_dir>/<bot_id>.
    std::filesystem::path log_dir = "logs";
};

class DashboardHandle : public std::enable_shared_from_this<DashboardHandle> {
public:
    // ValueError for a bot id that is unsafe as a folder name, a port outside
    // 0..65535, an empty host or an unknown log level. Starts nothing.
    static std::shared_ptr<DashboardHandle> create(DashboardOptions options);
    ~DashboardHandle();
    DashboardHandle(const DashboardHandle&) = delete;
    DashboardHandle& operator=(const DashboardHandle&) = delete;

    const DashboardOptions& options() const noexcept;

    // Whether the run that started the handle owns it (and so closes it).
    void mark_owned(bool owned);
    bool owned() const;

    // Restores the state from disk and serves the page. While running it
    // does nothing. A history that cannot be read logs a warning and starts
    // from the empty state. A host that cannot be resolved or a port that
    // cannot be bound raises OSError naming host and port. With `auto_open`
    // the page is opened with xdg-open (no shell) when it is installed and a
    // display is set; a failure there is logged, never raised.
    void start(bool auto_open);
    bool running() const;

    // The engine's in-process push (see the file comment). Never throws.
    void publish(const Json& message);
    // A callable bound to publish() that keeps the handle alive.
    Publisher publisher();

    // The run's books, read again at every read of the state (each
    // /api/state, each state()): the keys the source gives replace the
    // pushed ones in what is served (see the file comment). Called on the
    // caller's thread (the server's, for the page) and never under the
    // handle's locks; it must be short. A source that throws is logged (once
    // until it answers again) and the pushed state is served. An empty
    // function removes the source; the run that set it removes it when it
    // ends, so the handle keeps nothing of the run alive.
    void set_state_source(StateSource source);

    // A copy of the state /api/state serves.
    Json state() const;

    // Stops serving and joins the server thread; open connections are
    // closed. Does nothing when not running.
    void close();

    // The port served on while running, else 0.
    int bound_port() const;
    // "http://<host>:<port>/" of the running server (IPv6 hosts in
    // brackets), else "".
    std::string url() const;

private:
    explicit DashboardHandle(DashboardOptions options);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvik::dashboard::runtime
