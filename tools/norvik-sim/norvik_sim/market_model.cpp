/*
 * Turns a seed and a table of instruments into a repeatable series of prints. The constructor
 * derives each state's constants from its instrument, start_day() makes the last price the
 * reference of a new band, and step() then moves the latent prices and lets some or all
 * instruments trade. The opens and mids that to_band() returns are stored back as the log price,
 * so rounding and clamping carry into the next step. Each state owns its random stream, and the
 * order of draws from it is part of the result: an added, dropped or moved draw changes the prices
 * that follow.
 */
#include "norvik_sim/market_model.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

namespace {

// Annual volatility is spread over 245 x 21600 = 5,292,000 trading seconds, so closed hours add no
// variance.
constexpr double kTradingDaysPerYear = 245.0;
constexpr double kSessionSeconds = 6.0 * 3600.0;
constexpr double kJumpsPerDay = 0.5;
constexpr double kJumpSigma = 0.02;
constexpr double kOpenGapSigma = 0.005;
// How many instruments ahead a step asks for the memory of the next state.
constexpr std::size_t kPrefetchAhead = 2;

Instrument make(std::string symbol, std::string name, std::string sector, double price, double vol, double adv,
                double prob, double spread_bps, double shares, double free_float) {
    Instrument i;
    i.symbol = std::move(symbol);
    i.name = std::move(name);
    i.sector = std::move(sector);
    i.seed_price = price;
    i.annual_volatility = vol;
    i.average_daily_volume = adv;
    i.print_probability = prob;
    i.spread_bps = spread_bps;
    i.shares_outstanding = shares;
    i.free_float_pct = free_float;
    return i;
}

// Two parabolas that meet at 0.8 at mid-session, so the curve has no step there; x = 0.25 gives
// 0.8 + 0.7 x 0.25 = 0.975. The clamp keeps a fraction outside 0 to 1 from pushing the factor past
// its end values.
double volatility_profile(double x) {
    x = std::clamp(x, 0.0, 1.0);
    if (x < 0.5) return 0.8 + 0.7 * (1.0 - 2.0 * x) * (1.0 - 2.0 * x);
    return 0.8 + 0.5 * (2.0 * x - 1.0) * (2.0 * x - 1.0);
}

}  // namespace

// Random streams and generic seed prices both hang on this value, so any change to it changes
// every simulated path. The cast keeps bytes above 127 the same where char is signed.
std::uint64_t stable_hash(std::string_view text) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

const std::vector<Instrument>& default_instruments() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Instrument> table = [] {
        const char* oil = "OIL & GAS EXPLORATION COMPANIES";
        const char* banks = "COMMERCIAL BANKS";
        const char* fert = "FERTILIZER";
        const char* cement = "CEMENT";
        const char* power = "POWER GENERATION & DISTRIBUTION";
        const char* omc = "OIL & GAS MARKETING COMPANIES";
        const char* tech = "TECHNOLOGY & COMMUNICATION";
        const char* pharma = "PHARMACEUTICALS";
        std::vector<Instrument> t{
            make("OGDC", "Oil & Gas Development Company Limited", oil, 231.0, 0.35, 6e6, 0.8, 4, 4.3e9, 15),
            make("PPL", "Pakistan Petroleum Limited", oil, 185.0, 0.38, 5e6, 0.7, 4, 2.7e9, 25),
            make("POL", "Pakistan Oilfields Limited", oil, 610.0, 0.28, 4e5, 0.4, 6, 2.8e8, 47),
            make("MARI", "Mari Energies Limited", oil, 640.0, 0.30, 6e5, 0.4, 6, 1.2e9, 20),
            make("HBL", "Habib Bank Limited", banks, 170.0, 0.30, 2e6, 0.6, 5, 1.47e9, 40),
            make("UBL", "United Bank Limited", banks, 360.0, 0.28, 1.5e6, 0.5, 5, 1.25e9, 35),
            make("MCB", "MCB Bank Limited", banks, 330.0, 0.25, 6e5, 0.4, 5, 1.19e9, 40),
            make("MEBL", "Meezan Bank Limited", banks, 420.0, 0.30, 1.2e6, 0.5, 5, 1.79e9, 45),
            make("BAFL", "Bank Alfalah Limited", banks, 90.0, 0.30, 2e6, 0.5, 6, 1.58e9, 35),
            make("NBP", "National Bank of Pakistan", banks, 120.0, 0.40, 4e6, 0.6, 6, 2.13e9, 25),
            make("ENGRO", "Engro Holdings Limited", fert, 330.0, 0.30, 8e5, 0.4, 6, 5.4e8, 60),
            make("FFC", "Fauji Fertilizer Company Limited", fert, 380.0, 0.25, 1.5e6, 0.5, 5, 1.42e9, 50),
            make("EFERT", "Engro Fertilizers Limited", fert, 215.0, 0.25, 1.5e6, 0.5, 5, 1.34e9, 40),
            make("LUCK", "Lucky Cement Limited", cement, 350.0, 0.32, 9e5, 0.5, 6, 1.47e9, 40),
            make("HUBC", "The Hub Power Company Limited", power, 150.0, 0.32, 3e6, 0.6, 5, 1.3e9, 70),
            make("PSO", "Pakistan State Oil Company Limited", omc, 420.0, 0.38, 2e6, 0.5, 6, 4.7e8, 45),
            make("SYS", "Systems Limited", tech, 155.0, 0.40, 2e6, 0.5, 6, 1.47e9, 45),
            make("TRG", "TRG Pakistan Limited", tech, 70.0, 0.50, 5e6, 0.6, 8, 5.45e8, 60),
            make("KEL", "K-Electric Limited", power, 5.5, 0.45, 3e7, 0.7, 20, 2.76e10, 25),
            make("SEARL", "The Searle Company Limited", pharma, 110.0, 0.45, 4e6, 0.5, 8, 5.1e8, 45),
        };
        for (const char* code : {"P01TB260425", "P05GIS290527"}) {
            Instrument bond = make(code, std::string("Government security ") + code, "BILLS AND BONDS", 99.5, 0.02, 5e4, 0.05,
                                   10, 1e8, 100);
            bond.segment = "BNB";
            bond.half_life_days = 5;
            t.push_back(std::move(bond));
        }
        return t;
    }();
    return table;
}

// Keeps the order of first appearance and returns copies. The table's own symbols are compared as
// they stand, so they must be upper case to be found.
std::vector<Instrument> select_instruments(const std::vector<std::string>& symbols, const std::vector<Instrument>& given) {
    std::vector<Instrument> chosen;
    for (const std::string& raw : symbols) {
        const std::string symbol = core::ascii_upper(core::trim_ascii(raw));
        if (symbol.empty()) continue;
        // Names that differ only in case or outer blanks count as one here; the MarketModel
        // constructor throws on a repeated symbol.
        if (std::any_of(chosen.begin(), chosen.end(), [&](const Instrument& i) { return i.symbol == symbol; })) continue;
        const auto& table = given.empty() ? default_instruments() : given;
        auto it = std::find_if(table.begin(), table.end(), [&](const Instrument& i) { return i.symbol == symbol; });
        if (it != table.end()) {
            chosen.push_back(*it);
            continue;
        }
        Instrument generic;
        generic.symbol = symbol;
        generic.name = symbol;
        generic.sector = "MISCELLANEOUS";
        if (symbol.size() > 1 && symbol[0] == 'P' && symbol[1] >= '0' && symbol[1] <= '9') generic.segment = "BNB";
        // A seed price of its own between 20 and 500, stable per symbol.
        generic.seed_price = 20.0 + static_cast<double>(stable_hash(symbol) % 48000) / 100.0;
        chosen.push_back(std::move(generic));
    }
    return chosen;
}

MarketModel::MarketModel(std::uint64_t seed, std::vector<Instrument> instruments, double band_fraction,
                         double band_floor)
    : instruments_(std::move(instruments)), band_fraction_(band_fraction), band_floor_(band_floor) {
    states_.reserve(instruments_.size());
    for (std::size_t i = 0; i < instruments_.size(); ++i) {
        const Instrument& ins = instruments_[i];
        // Written as !(x > 0) so that NaN is refused too; the price goes into a logarithm and the
        // tick size is a divisor.
        if (!(ins.seed_price > 0) || !(ins.tick_size > 0)) {
            throw ValueError("instrument " + ins.symbol + ": seed price and tick size must be positive");
        }
        if (!index_.emplace(ins.symbol, i).second) throw ValueError("instrument " + ins.symbol + " given twice");
        // The stream depends on the symbol and the seed but not on the position i, so reordering
        // the instruments leaves each path as it was.
        State state{std::mt19937_64(stable_hash(ins.symbol) ^ (seed * 0x9E3779B97F4A7C15ull)), std::log(ins.seed_price), {}};
        state.target = std::log(ins.seed_price);
        // Converts the half-life to a rate per trading second: 60 days are 1,296,000 s, giving
        // about 5.3e-7. The lower limit of one second avoids a division by zero.
        state.theta = std::log(2.0) / std::max(1.0, ins.half_life_days * kSessionSeconds);
        // Sizes prints so that a session of one-second steps trades about the average daily
        // volume: 6e6 shares at probability 0.8 give 6e6 / 17280, about 347 shares a print. Forced
        // printing or longer steps move the total away from it.
        state.mean_size = ins.average_daily_volume / std::max(1.0, ins.print_probability * kSessionSeconds);
        const double first = std::round(ins.seed_price / ins.tick_size) * ins.tick_size;
        // The first start_day() takes its previous close from last, so last must hold a price
        // before any trade.
        state.day.previous_close = state.day.open = state.day.last = state.day.high = state.day.low = first;
        states_.push_back(std::move(state));
    }
}

double MarketModel::to_band(std::size_t index, double price) const {
    const Instrument& ins = instruments_[index];
    const double reference = states_[index].day.previous_close;
    // The floor matters for cheap shares: a previous close of 5.50 gives max(0.55, 1.0), a band of
    // 4.50 to 6.50. The lowest price is at least one tick, which keeps the logarithm of a result
    // finite.
    const double width = std::max(reference * band_fraction_, band_floor_);
    const double lowest = std::max(ins.tick_size, reference - width);
    price = std::clamp(price, lowest, reference + width);
    const double ticks = std::round(price / ins.tick_size);
    double rounded = ticks * ins.tick_size;
    // Rounding may step just outside the band: stay inside.
    if (rounded > reference + width + 1e-9) rounded -= ins.tick_size;
    // With a close of 123.45 and a tick of 0.05 the lower limit is 111.105; rounding gives 111.10,
    // so one tick is added to reach 111.15. The 1e-9 absorbs floating-point error.
    if (rounded < lowest - 1e-9) rounded += ins.tick_size;
    return std::round(rounded * 100.0) / 100.0;
}

void MarketModel::start_day() {
    for (std::size_t i = 0; i < states_.size(); ++i) {
        State& s = states_[i];
        std::normal_distribution<double> gap(0.0, kOpenGapSigma);
        // Must come before to_band(), which centres the band on previous_close.
        s.day.previous_close = s.day.last;
        s.log_price = std::log(s.day.last) + gap(s.rng);
        const double open = to_band(i, std::exp(s.log_price));
        s.log_price = std::log(open);
        s.day.open = s.day.last = s.day.high = s.day.low = open;
        s.day.volume = s.day.trades = 0;
        s.day.value = 0.0;
    }
}

std::vector<Print> MarketModel::step(const core::DateTime& time, core::Duration dt, double session_fraction,
                                     bool every_symbol) {
    const double dt_s = std::max(0.0, std::chrono::duration<double>(dt).count());
    const double profile = volatility_profile(session_fraction);
    // Volatility grows with the square root of time: a one-second step gives about 4.35e-4, so 35
    // % a year at the midday factor 0.8 moves a price of 231 by about 0.028.
    const double root_step = std::sqrt(dt_s / (kTradingDaysPerYear * kSessionSeconds));
    std::vector<Print> prints;
    prints.reserve(every_symbol ? states_.size() : 0);
    for (std::size_t i = 0; i < states_.size(); ++i) {
        if (i + kPrefetchAhead < states_.size()) prefetch(i + kPrefetchAhead);
        if (i + 1 < states_.size()) prefetch_draws(i + 1);
        const Instrument& ins = instruments_[i];
        State& s = states_[i];
        // exp and pow run only when the step length changes; the initial -1 never equals a length,
        // so the first step always fills these fields.
        if (s.step_seconds != dt_s) {
            s.step_seconds = dt_s;
            s.decay = std::exp(-s.theta * dt_s);
            // Chance of at least one print in dt_s seconds: 0.8 per second becomes 1 - 0.2^2 =
            // 0.96 over two. The 1e-9 keeps a probability of 1 certain at zero length, where
            // pow(0, 0) would be 1.
            s.print_chance = 1.0 - std::pow(1.0 - std::clamp(ins.print_probability, 0.0, 1.0), std::max(dt_s, 1e-9));
        }
        // Made anew for each instrument because a normal distribution may keep a spare value,
        // which would otherwise leak from one stream into the next.
        std::normal_distribution<double> unit(0.0, 1.0);
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        const double target = s.target;
        const double sigma = ins.annual_volatility * profile * root_step;
        s.log_price = target + (s.log_price - target) * s.decay + sigma * unit(s.rng);
        // At one-second steps the chance is 0.5 / 21600, about one jump in two sessions. The size
        // is drawn only when a jump happens.
        if (coin(s.rng) < kJumpsPerDay * dt_s / kSessionSeconds) s.log_price += kJumpSigma * unit(s.rng);
        // The latent price stays inside the band too, so it cannot drift off.
        const double mid = to_band(i, std::exp(s.log_price));
        s.log_price = std::log(mid);

        // The coin stands left of || so that it is drawn even when every_symbol is set, and the
        // four draws below come before the continue; both keep the stream's position independent
        // of whether a print happens.
        const bool prints_now = coin(s.rng) < s.print_chance || every_symbol;
        const double at_ask = coin(s.rng);
        const double size_draw = unit(s.rng);
        const double book_draw_bid = unit(s.rng);
        const double book_draw_ask = unit(s.rng);
        if (!prints_now) continue;

        // Rounded up to whole ticks, at least one: 231 at 4 basis points is 0.0924, so 10 ticks of
        // 0.01.
        const double spread_ticks = std::max(1.0, std::ceil(mid * ins.spread_bps / 1e4 / ins.tick_size));
        const double spread = spread_ticks * ins.tick_size;
        double bid = mid;
        double ask = to_band(i, mid + spread);
        if (ask <= bid) bid = to_band(i, ask - spread);  // at the upper band: the book sits below it
        const double price = at_ask < 0.5 ? ask : bid;
        const double mean_size = s.mean_size;
        // The -0.32 is half of 0.8 squared, which makes the log-normal factor average 1 and so
        // keeps mean_size the mean before rounding.
        const auto size = static_cast<std::int64_t>(std::max(1.0, std::round(mean_size * std::exp(0.8 * size_draw - 0.32))));
        const auto depth = [&](double draw) {
            return static_cast<std::int64_t>(std::max(1.0, std::round(mean_size * 3.0 * std::exp(0.6 * draw))));
        };

        SymbolDay& d = s.day;
        d.last = price;
        // The first print replaces the opening value, so high and low cover traded prices only;
        // trades must still be 0 here, hence the increment below.
        d.high = d.trades == 0 ? price : std::max(d.high, price);
        d.low = d.trades == 0 ? price : std::min(d.low, price);
        d.volume += size;
        d.trades += 1;
        d.value += price * static_cast<double>(size);
        d.bid = std::round(bid * 100.0) / 100.0;
        d.ask = std::round(ask * 100.0) / 100.0;
        d.bid_volume = depth(book_draw_bid);
        d.ask_volume = depth(book_draw_ask);
        prints.push_back(
            Print{ins.symbol, time, price, size, d.bid, d.ask, d.bid_volume, d.ask_volume, static_cast<std::uint32_t>(i)});
    }
    return prints;
}

void MarketModel::prefetch(std::size_t index) const noexcept {
    // A state is a few kilobytes, mostly its random stream's table: the
    // stream's position sits at the end of the engine, beside the fields of
    // the state that follow it. Only a hint: a wrong address costs nothing.
    const State& s = states_[index];
    // Relies on the engine keeping its position in its last word, as libstdc++ does.
    __builtin_prefetch(reinterpret_cast<const char*>(&s.rng) + sizeof(s.rng) - sizeof(std::size_t));
    __builtin_prefetch(&s.day);
    __builtin_prefetch(&s.print_chance);
    __builtin_prefetch(&instruments_[index].annual_volatility);
}

void MarketModel::prefetch_draws(std::size_t index) const noexcept {
    // The words of the random stream the next step draws: a step takes about
    // a dozen, from the stream's position on (read from where prefetch()
    // asked for it a symbol earlier; out of the table's range, the table is
    // about to be refilled and nothing is asked for).
    const char* engine = reinterpret_cast<const char*>(&states_[index].rng);
    std::size_t position = 0;
    // Copied with memcpy because the engine's position is private and reading it through a cast
    // pointer would break the aliasing rules.
    std::memcpy(&position, engine + sizeof(std::mt19937_64) - sizeof(std::size_t), sizeof position);
    if (position >= std::mt19937_64::state_size) return;
    const char* next = engine + position * sizeof(std::uint64_t);
    __builtin_prefetch(next);
    __builtin_prefetch(next + 64);
}

std::optional<std::size_t> MarketModel::index_of(const std::string& symbol) const {
    auto it = index_.find(symbol);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// The reference shows the live state, so the next step() or start_day() changes what it reads.
const SymbolDay& MarketModel::day(const std::string& symbol) const {
    auto it = index_.find(symbol);
    if (it == index_.end()) throw KeyError(symbol);
    return states_[it->second].day;
}

}  // namespace norvik::sim
