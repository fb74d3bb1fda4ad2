// norvik.data.pulse_client: the market stream's frames.
//
// Hot messages ("market_ticks", "market_prices", "hb") are read straight from
// a simdjson DOM; every other frame, and any frame simdjson cannot take (the
// NaN/Infinity tokens, integers beyond 64 bits, lone surrogates) or that holds
// a duplicate key where the handler reads a map, goes through the project's
// JSON reader. Both roads run the same handler code over a small value view,
// so they cannot drift apart: the project reader keeps the last value of a
// duplicate key, and the simdjson view reads a payload's members the same way
// (last one wins) and sends maps with duplicate keys to the reader.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include <simdjson.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/utf8.hpp"
#include "norvik/data/pulse_client_detail.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::pulse_client {

namespace asio = boost::asio;
namespace dom = simdjson::dom;

namespace detail {

// ---------------------------------------------------------------- small helpers

std::optional<double> parse_real_text(std::string_view text) {
    // Text such as "12.5" gives its value, "nan" gives NaN and "abc" gives none. Callers rely on
    // the difference: real_of turns none into a ValueError, while NaN travels on until
    // usable_price or an isfinite check rejects it.
    const core::DecimalRead read = core::read_decimal(text, core::kFiniteDecimal);
    switch (read.status) {
        case core::DecimalStatus::ok: return read.value;
        // A refused non-finite value is a number with no usable value, not
        // text that is no number: the price checks pass it over silently.
        case core::DecimalStatus::non_finite:
        case core::DecimalStatus::overflow: return std::numeric_limits<double>::quiet_NaN();
        case core::DecimalStatus::invalid: break;
    }
    return std::nullopt;
}

core::DateTime local_from_unix_seconds(double unix_seconds) {
    // The zone is dropped after the conversion, so the result holds the local wall-clock reading
    // and no longer says which offset it was taken in.
    return core::DateTime::from_unix_seconds(unix_seconds).to_local().without_zone();
}

// Adds the cached zone offset to the clock's microseconds instead of converting each time. Both
// tick handlers call this once per entry, so a frame with hundreds of entries usually costs one
// zone lookup.
core::DateTime LocalNow::operator()(const core::Clock& clock) {
    const std::int64_t us = clock.now().unix_micros();
    std::int64_t second = us / 1'000'000;
    // Integer division truncates toward zero, so times before the epoch need a step down to reach
    // the second that contains them: -1 microsecond divides to 0 with remainder -1 and belongs to
    // second -1.
    if (us % 1'000'000 < 0) --second;
    // The initial second_ of INT64_MIN cannot come out of a division by a million, so the first
    // call always looks the offset up.
    if (second != second_) {
        offset_us_ = core::TimeZone::local().offset_at(us).count() * std::int64_t{1'000'000};
        second_ = second;
    }
    return core::DateTime::from_unix_micros(us + offset_us_).without_zone();
}

// ---------------------------------------------------------------- value views

namespace {

// The common vocabulary of both value views. Integers have two kinds because a value above the
// signed 64-bit maximum fits only the unsigned one. A small number such as 5 can also arrive as
// unsigned_integer from one view and integer from the other, so conversions must treat the two
// alike.
enum class Kind { null, boolean, integer, unsigned_integer, real, string, array, object };

// A value of the project reader's tree.
struct JsonView {
    // Borrowed, not owned: the tree must outlive the view and every view obtained from it through
    // get() or for_each().
    const Json* j;

    Kind kind() const {
        switch (j->type()) {
            case Json::value_t::boolean: return Kind::boolean;
            case Json::value_t::number_integer: return Kind::integer;
            case Json::value_t::number_unsigned: return Kind::unsigned_integer;
            case Json::value_t::number_float: return Kind::real;
            case Json::value_t::string: return Kind::string;
            case Json::value_t::array: return Kind::array;
            case Json::value_t::object: return Kind::object;
            // Null lands here together with the library's non-JSON kinds, so callers treat those
            // as null.
            default: return Kind::null;
        }
    }
    // The typed accessors dereference what get_ptr returns, which is null for a value of another
    // type. Check kind() first and call only the matching accessor.
    bool boolean() const { return *j->get_ptr<const Json::boolean_t*>(); }
    std::int64_t integer() const { return *j->get_ptr<const Json::number_integer_t*>(); }
    std::uint64_t unsigned_integer() const { return *j->get_ptr<const Json::number_unsigned_t*>(); }
    double real() const { return *j->get_ptr<const Json::number_float_t*>(); }
    std::string_view string() const { return *j->get_ptr<const Json::string_t*>(); }
    bool empty() const { return j->empty(); }
    template <class F>
    void for_each(F&& f) const {
        for (auto it = j->begin(); it != j->end(); ++it) f(std::string_view(it.key()), JsonView{&it.value()});
    }
    std::optional<JsonView> get(std::string_view key) const {
        auto it = j->find(key);
        if (it == j->end()) return std::nullopt;
        return JsonView{&*it};
    }
    Json json() const { return *j; }
};

// A value of a simdjson DOM (valid while its parser holds the document).
struct SimdView {
    // A small handle into the parser's document, cheap to copy. The next parse with the same
    // parser invalidates it, along with every string_view taken from it.
    dom::element e;

    Kind kind() const {
        switch (e.type()) {
            case dom::element_type::BOOL: return Kind::boolean;
            case dom::element_type::INT64: return Kind::integer;
            case dom::element_type::UINT64: return Kind::unsigned_integer;
            case dom::element_type::DOUBLE: return Kind::real;
            case dom::element_type::STRING: return Kind::string;
            case dom::element_type::ARRAY: return Kind::array;
            case dom::element_type::OBJECT: return Kind::object;
            default: return Kind::null;
        }
    }
    // value_unsafe skips the error check, so these accessors carry the same precondition as those
    // of JsonView: kind() must already have named the type being read.
    bool boolean() const { return e.get_bool().value_unsafe(); }
    std::int64_t integer() const { return e.get_int64().value_unsafe(); }
    std::uint64_t unsigned_integer() const { return e.get_uint64().value_unsafe(); }
    double real() const { return e.get_double().value_unsafe(); }
    std::string_view string() const { return e.get_string().value_unsafe(); }
    bool empty() const {
        // Meant for arrays and objects alone, since whatever is not an array is read as an object
        // without a check. given(), real_or() and integer_or_zero() call it only after their
        // switch has ruled out the scalars.
        if (e.type() == dom::element_type::ARRAY) {
            const dom::array a = e.get_array().value_unsafe();
            return a.begin() == a.end();
        }
        const dom::object o = e.get_object().value_unsafe();
        return o.begin() == o.end();
    }
    template <class F>
    void for_each(F&& f) const {
        const dom::object object = e.get_object().value_unsafe();
        for (const dom::key_value_pair member : object) f(member.key, SimdView{member.value});
    }
    // The last member of that name, as the project reader keeps it.
    std::optional<SimdView> get(std::string_view key) const {
        std::optional<SimdView> found;
        const dom::object object = e.get_object().value_unsafe();
        for (const dom::key_value_pair member : object) {
            // The scan goes on after a match so that a later member of the same name replaces an
            // earlier one. Stopping at the first hit would make this road disagree with the
            // project reader.
            if (member.key == key) found = SimdView{member.value};
        }
        return found;
    }
    // Goes through text to build the other tree type, which is costly; text_of needs it only for a
    // list or an object that stands where text was expected.
    Json json() const { return core::json::parse(simdjson::minify(e)); }
};

// ---------------------------------------------------------------- conversions

const char* python_type_name(Kind kind) {
    switch (kind) {
        case Kind::null: return "NoneType";
        case Kind::array: return "list";
        case Kind::object: return "dict";
        // real_of and integer_of ask for a name only when the value is null, a list or an object,
        // so this branch just completes the switch.
        default: return "object";
    }
}

// Follows Python's truth test. Text is judged by length and not by content, so "0" is given
// although the number 0 is not. That matters to callers which take the first given value out of
// several.
template <class V>
bool given(const V& v) {
    switch (v.kind()) {
        case Kind::null: return false;
        case Kind::boolean: return v.boolean();
        case Kind::integer: return v.integer() != 0;
        case Kind::unsigned_integer: return v.unsigned_integer() != 0;
        case Kind::real: return !(v.real() == 0.0);  // NaN is given
        case Kind::string: return !v.string().empty();
        case Kind::array:
        case Kind::object: return !v.empty();
    }
    return false;
}

// An absent member counts as not given, which lets callers pass the result of get() or find()
// straight in.
template <class V>
bool given(const std::optional<V>& v) {
    return v && given(*v);
}

// float(value), or none when it fails.
template <class V>
std::optional<double> try_real(const V& v) {
    switch (v.kind()) {
        case Kind::boolean: return v.boolean() ? 1.0 : 0.0;
        case Kind::integer: return static_cast<double>(v.integer());
        case Kind::unsigned_integer: return static_cast<double>(v.unsigned_integer());
        // A real passes through unchecked, NaN and infinity included. The caller must apply
        // usable_price or isfinite before storing the result.
        case Kind::real: return v.real();
        case Kind::string: return parse_real_text(v.string());
        default: return std::nullopt;
    }
}

// The throwing form of try_real. The two exceptions tell text that spells no number ("abc") from a
// value that could never be one (null, a list, an object), and the field name in the message shows
// which member was at fault.
template <class V>
double real_of(const V& v, std::string_view field) {
    if (auto x = try_real(v)) return *x;
    if (v.kind() == Kind::string) {
        throw ValueError(std::string(field) + ": could not convert string to float: " +
                         core::repr_text(v.string(), core::QuoteStyle::single));
    }
    throw TypeError(std::string(field) + ": float() argument must be a string or a real number, not '" +
                    python_type_name(v.kind()) + "'");
}

template <class V>
std::int64_t integer_of(const V& v, std::string_view field) {
    const std::string name(field);
    switch (v.kind()) {
        case Kind::boolean: return v.boolean() ? 1 : 0;
        case Kind::integer: return v.integer();
        case Kind::unsigned_integer:
            // Values up to 9223372036854775807 pass. Anything larger would turn negative in the
            // cast below, so it is refused instead.
            if (v.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw OverflowError(name + ": integer too large: " + std::to_string(v.unsigned_integer()));
            }
            return static_cast<std::int64_t>(v.unsigned_integer());
        case Kind::real: {
            const double x = v.real();
            // NaN and infinity are sorted out before the range test because every comparison with
            // NaN is false: NaN would slip through that test into the cast, whose result is
            // undefined for it.
            if (std::isnan(x)) throw ValueError(name + ": cannot convert float NaN to integer");
            if (std::isinf(x)) throw OverflowError(name + ": cannot convert float infinity to integer");
            const double t = std::trunc(x);
            // The lower bound is inclusive and the upper is not. -2^63 is a valid 64-bit integer,
            // while 2^63 is one too many, and the largest integer has no exact double: it rounds
            // up to 2^63. The test runs on the truncated value, so -2.9 becomes -2 and passes.
            if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
                throw OverflowError(name + ": integer too large: " + core::repr_double(x));
            }
            return static_cast<std::int64_t>(t);
        }
        case Kind::string: {
            // An overflow is told apart from malformed text: a long run of digits raises
            // OverflowError, while "12.5" or "abc" raises ValueError because neither spells a
            // whole number.
            const core::IntegerRead read = core::read_integer(v.string());
            if (read) return read.value;
            const std::string shown = core::repr_text(v.string(), core::QuoteStyle::single);
            if (read.status == core::IntegerStatus::overflow) {
                throw OverflowError(name + ": integer too large: " + shown);
            }
            throw ValueError(name + ": invalid literal for int() with base 10: " + shown);
        }
        default:
            throw TypeError(name + ": int() argument must be a string, a bytes-like object or a real number, not '" +
                            python_type_name(v.kind()) + "'");
    }
}

// The member's value as a real when it is given, else `fallback`; a given
// value that does not convert fails as real_of. One reading of the value.
template <class V>
double real_or(const std::optional<V>& v, std::string_view field, double fallback) {
    if (!v) return fallback;
    switch (v->kind()) {
        case Kind::null: return fallback;
        // True reads as 1.0, but false is not given and takes the fallback. With a fallback of
        // 101.5, false yields 101.5 and not 0.
        case Kind::boolean: return v->boolean() ? 1.0 : fallback;
        case Kind::integer: {
            const std::int64_t i = v->integer();
            return i != 0 ? static_cast<double>(i) : fallback;
        }
        case Kind::unsigned_integer: {
            const std::uint64_t u = v->unsigned_integer();
            return u != 0 ? static_cast<double>(u) : fallback;
        }
        case Kind::real: {
            const double x = v->real();
            // Negative zero equals 0.0 and takes the fallback as well. NaN does not, so it is
            // returned as it is and the caller has to filter it.
            return x == 0.0 ? fallback : x;
        }
        case Kind::string:
            if (v->string().empty()) return fallback;
            // Non-empty text counts as given even when it spells zero: with a fallback of 101.5,
            // the number 0 yields 101.5 but the text "0" yields 0.0.
            return real_of(*v, field);
        default:
            if (v->empty()) return fallback;
            return real_of(*v, field);
    }
}

// The same for whole numbers, with 0 when not given.
template <class V>
std::int64_t integer_or_zero(const std::optional<V>& v, std::string_view field) {
    if (!v) return 0;
    switch (v->kind()) {
        case Kind::null: return 0;
        case Kind::integer: return v->integer();
        case Kind::real:
            // Both signs of zero return early. NaN is unequal to zero, so it goes on to integer_of
            // and raises ValueError.
            if (v->real() == 0.0) return 0;
            return integer_of(*v, field);
        case Kind::string:
            if (v->string().empty()) return 0;
            return integer_of(*v, field);
        case Kind::array:
        case Kind::object:
            if (v->empty()) return 0;
            // A non-empty list or object cannot convert, so this call is made for its TypeError.
            // An empty one counts as not given and reads as 0.
            return integer_of(*v, field);
        // Booleans and unsigned integers need no test for zero, as integer_of already returns 0
        // for false and for 0. It also applies the 64-bit bound.
        default: return integer_of(*v, field);
    }
}

// Gives the Python spelling of scalars, so true becomes "True" and null becomes "None". A symbol
// sent as the number 123 therefore becomes the text "123" and not an error.
template <class V>
std::string text_of(const V& v) {
    switch (v.kind()) {
        case Kind::string: return std::string(v.string());
        case Kind::null: return "None";
        case Kind::boolean: return v.boolean() ? "True" : "False";
        case Kind::integer: return std::to_string(v.integer());
        case Kind::unsigned_integer: return std::to_string(v.unsigned_integer());
        case Kind::real: return core::repr_double(v.real());
        default: return core::json::dump_line(v.json());
    }
}

}  // namespace

double to_real(const Json& value, std::string_view field) { return real_of(JsonView{&value}, field); }
std::int64_t to_integer(const Json& value, std::string_view field) { return integer_of(JsonView{&value}, field); }
std::string to_text(const Json& value) { return text_of(JsonView{&value}); }
// A null pointer means the member was absent, so the result of member() can be passed in directly.
bool is_given(const Json* value) { return value && given(JsonView{value}); }

// ---------------------------------------------------------------- the parser

struct FrameParser {
    dom::parser dom;
    std::string padded;                  // the frame with simdjson's padding after it
    std::vector<std::string_view> keys;  // scratch for duplicate checks
    // Storage lent to the two MapIndex objects of a price frame. There are two because both
    // indexes are in use at once, and they live here so that their capacity survives from frame to
    // frame. Their entries point into the last parsed document and go stale with the next parse.
    std::vector<std::pair<std::string_view, dom::element>> bid_index;
    std::vector<std::pair<std::string_view, dom::element>> ask_index;
};

// Defined here, where FrameParser is a complete type; the header only declares it, and deleting
// through an incomplete type would skip its destructor.
void FrameParserDeleter::operator()(FrameParser* parser) const noexcept { delete parser; }

std::unique_ptr<FrameParser, FrameParserDeleter> make_frame_parser() {
    std::unique_ptr<FrameParser, FrameParserDeleter> parser(new FrameParser());
    // The project reader's nesting limit, so that both roads refuse alike; the
    // capacity grows with the first larger frame.
    // A failure only leaves the allocation to the first parse.
    [[maybe_unused]] const simdjson::error_code reserved = parser->dom.allocate(std::size_t{1} << 16, 512);
    return parser;
}

}  // namespace detail

// ---------------------------------------------------------------- handling

namespace {

using detail::FrameParser;
using detail::JsonView;
using detail::Kind;
using detail::SimdView;

// What the simdjson road did with a message: read it whole, or found,
// before storing anything, that the project reader must read it instead (a
// map with a repeated key).
enum class Road { done, project_reader };

// Small sets are compared pairwise, at most 28 comparisons for 8 keys, and larger ones are sorted
// so that equal keys become neighbours. Sorting reorders the caller's vector, so nothing may
// depend on its order afterwards.
bool has_duplicates(std::vector<std::string_view>& keys) {
    if (keys.size() < 2) return false;
    if (keys.size() <= 8) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            for (std::size_t k = i + 1; k < keys.size(); ++k) {
                if (keys[i] == keys[k]) return true;
            }
        }
        return false;
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Lookup in a bid or ask map.
template <class V>
class MapIndex;

// The project reader's tree already holds one value per key and can look it up itself, so nothing
// is built and the parser's scratch space is not used. The unused constructor arguments match the
// other specialization, which lets price_maps create either one the same way.
template <>
class MapIndex<JsonView> {
public:
    explicit MapIndex(FrameParser&, bool) {}
    Road build(const std::optional<JsonView>& map) {
        map_ = map;
        return Road::done;
    }
    std::optional<JsonView> find(std::string_view key) const {
        if (!map_) return std::nullopt;
        return map_->get(key);
    }

private:
    std::optional<JsonView> map_;
};

// A simdjson object can only be scanned from the front, which would make a bid and an ask lookup
// per symbol quadratic in the size of the map. A sorted copy of the handles is searched by halving
// instead. build() must run before find().
template <>
class MapIndex<SimdView> {
public:
    MapIndex(FrameParser& parser, bool ask) : entries_(ask ? parser.ask_index : parser.bid_index) {}
    // Road::project_reader when the map repeats a key.
    Road build(const std::optional<SimdView>& map) {
        // The entries left from the previous frame are dropped first, even when this frame has no
        // map, because they refer to a document that no longer exists.
        entries_.clear();
        if (!map) return Road::done;
        map->for_each([&](std::string_view key, const SimdView& v) { entries_.emplace_back(key, v.e); });
        std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
        // Sorting has put equal keys side by side, so one pass finds a repeat. The sort does not
        // keep the document order of equal keys, so the last one could not be picked out here.
        if (std::adjacent_find(entries_.begin(), entries_.end(), same) != entries_.end()) return Road::project_reader;
        return Road::done;
    }
    std::optional<SimdView> find(std::string_view key) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const auto& entry, std::string_view k) { return entry.first < k; });
        // lower_bound returns the first entry not below the key, which may be a different key, so
        // equality still has to be checked.
        if (it == entries_.end() || it->first != key) return std::nullopt;
        return SimdView{it->second};
    }

private:
    std::vector<std::pair<std::string_view, dom::element>>& entries_;
};

// Members of a tick payload; the last of a repeated name wins.
enum Slot : int {
    // The values index the member array in tick_entry, so they must run from 0 without gaps, with
    // kSlotCount last to give the array its size.
    kSymbol,
    kLast,
    kPrice,
    kCurrent,
    kBid,
    kAsk,
    kChange,
    kChangePercent,
    kVolume,
    kTrades,
    kHigh,
    kLow,
    kBidVolume,
    kAskVolume,
    kMarketState,
    kSt,
    kSlotCount
};

// `key` (of the literal's length) equals the literal; the fixed length lets
// the compiler compare inline.
template <std::size_t N>
bool same(std::string_view key, const char (&literal)[N]) {
    // Reads N - 1 bytes whatever the length of the key, so it may be called only from the matching
    // length case in slot_of.
    return std::memcmp(key.data(), literal, N - 1) == 0;
}

// Picks by length, then by first letter, so at most one comparison remains: "bid" goes to case 3,
// then 'b'. A new member name needs a Slot and a branch under its exact length. Unknown names give
// -1 and are ignored.
int slot_of(std::string_view key) {
    if (key.empty()) return -1;
    const char first = key.front();
    switch (key.size()) {
        case 2: return same(key, "st") ? kSt : -1;
        case 3:
            if (first == 'b') return same(key, "bid") ? kBid : -1;
            if (first == 'a') return same(key, "ask") ? kAsk : -1;
            if (first == 'l') return same(key, "low") ? kLow : -1;
            return -1;
        case 4:
            if (first == 'l') return same(key, "last") ? kLast : -1;
            if (first == 'h') return same(key, "high") ? kHigh : -1;
            return -1;
        case 5: return same(key, "price") ? kPrice : -1;
        case 6:
            if (first == 's') return same(key, "symbol") ? kSymbol : -1;
            if (first == 'c') return same(key, "change") ? kChange : -1;
            if (first == 'v') return same(key, "volume") ? kVolume : -1;
            if (first == 't') return same(key, "trades") ? kTrades : -1;
            return -1;
        case 7: return same(key, "current") ? kCurrent : -1;
        case 10:
            if (first == 'b') return same(key, "bid_volume") ? kBidVolume : -1;
            if (first == 'a') return same(key, "ask_volume") ? kAskVolume : -1;
            return -1;
        case 12: return same(key, "market_state") ? kMarketState : -1;
        case 14: return same(key, "change_percent") ? kChangePercent : -1;
        default: return -1;
    }
}

// Above 0, finite and not above the share price bound: a price past the
// bound is as unusable as one of 0.
bool usable_price(double x) { return x > 0.0 && x <= core::kMaxSharePrice; }

// Written once for both view types so that the two roads apply the same rules. It holds references
// only and is created per message; what it keeps between frames lives in the parser and the client
// state.
template <class V>
class Handler {
public:
    Handler(ClientState& state, FrameParser& parser) : s_(state), parser_(parser) {}

    // "market_ticks": one tick per entry of "ticks".
    // The simdjson road leaves a repeated symbol to the project reader.
    [[nodiscard]] Road ticks(const V& message) {
        const std::optional<V> ticks = message.get("ticks");
        // A missing, null or empty "ticks", or one that is not an object, ends the message
        // quietly: there is nothing to store and no error to log.
        if (!detail::given(ticks) || ticks->kind() != Kind::object) return Road::done;
        if constexpr (std::is_same_v<V, SimdView>) {
            // This has to be settled before the loop below, which stores and delivers as it goes.
            // Giving the message up halfway would deliver its first ticks a second time from the
            // other road.
            if (has_repeated_keys(*ticks)) return Road::project_reader;
        }
        ticks->for_each([&](std::string_view key, const V& payload) { tick_entry(key, payload); });
        return Road::done;
    }

    // "market_prices" and "hb": one tick per entry of "prices".
    // The simdjson road leaves a repeated symbol (in any of the three maps)
    // to the project reader.
    [[nodiscard]] Road price_maps(const V& message) {
        const std::optional<V> prices = message.get("prices");
        if (!detail::given(prices) || prices->kind() != Kind::object) return Road::done;
        const auto object_or_none = [&](const char* name) -> std::optional<V> {
            std::optional<V> map = message.get(name);
            // A "bid" or "ask" of another type, such as a single number, counts as no map at all.
            // The symbols then get a synthetic spread, and the prices are still used.
            if (map && map->kind() == Kind::object) return map;
            return std::nullopt;
        };
        if constexpr (std::is_same_v<V, SimdView>) {
            if (has_repeated_keys(*prices)) return Road::project_reader;
        }
        MapIndex<V> bids(parser_, false);
        MapIndex<V> asks(parser_, true);
        // Both indexes are built before the first price is handled, so a repeated key on either
        // side can still send the untouched message to the other road.
        if (bids.build(object_or_none("bid")) == Road::project_reader) return Road::project_reader;
        if (asks.build(object_or_none("ask")) == Road::project_reader) return Road::project_reader;

        prices->for_each([&](std::string_view key, const V& raw) {
            std::string symbol = core::ascii_upper(key);
            if (symbol.empty()) return;
            const std::optional<double> price = detail::try_real(raw);
            // An unusable price drops the entry without a log line, whether it is text that is no
            // number, zero, negative or NaN. A bad bid or ask below raises an exception instead
            // and is reported.
            if (!price || !usable_price(*price)) return;
            std::optional<TickData> tick;
            try {
                const auto side = [&](const MapIndex<V>& map, const char* name) {
                    std::optional<V> v = map.find(key);
                    // The side maps are searched under the key as it was sent, then under its
                    // upper-case form. For the price key "abc", a bid stored under "abc" is
                    // preferred and one under "ABC" is the second choice; a zero under the first
                    // also leads to the second.
                    if (!detail::given(v)) v = map.find(symbol);
                    return detail::real_or(v, name, 0.0);
                };
                double bid = side(bids, "bid");
                double ask = side(asks, "ask");
                // The two sides are replaced together when either is unusable, so a real bid is
                // never paired with an invented ask. NaN fails usable_price too and ends up here.
                if (!usable_price(bid) || !usable_price(ask)) {
                    std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(*price);
                }
                const core::DateTime stamp = s_.reader.local_now(s_.clock());
                // This message brings no volume, trades or change, so those are zero, and high and
                // low are both set to the one price known.
                tick = TickData{
                    .symbol = std::move(symbol),
                    .price = *price,
                    .change = 0.0,
                    .change_percent = 0.0,
                    .volume = 0,
                    .trades = 0,
                    .high = *price,
                    .low = *price,
                    .bid = bid,
                    .ask = ask,
                    .bid_volume = 0,
                    .ask_volume = 0,
                    .timestamp = stamp,
                    .market_state = "UNKNOWN",
                };
            } catch (const std::exception& e) {
                if (s_.may_print_bad_entry(symbol)) {
                    s_.log().error("Error handling message: {}: {}", s_.for_log(key), s_.for_log(e.what()));
                }
                // Leaves the lambda for this entry only; the loop goes on with the next symbol.
                return;
            }
            // Kept outside the try block, so a failure here is not reported as a bad entry. It
            // would end the whole message and be logged by process_frame.
            s_.store_and_deliver(*tick);
        });
        return Road::done;
    }

private:
    bool has_repeated_keys(const V& object) {
        // The scratch vector is shared with classify, which is finished with it by the time a
        // handler runs.
        parser_.keys.clear();
        object.for_each([&](std::string_view key, const V&) { parser_.keys.push_back(key); });
        return has_duplicates(parser_.keys);
    }

    // The price of a tick entry: the first given of last, price, current
    // (none given counts as 0), when it is a usable price.
    static std::optional<double> tick_price(const std::array<std::optional<V>, kSlotCount>& m) {
        for (const int slot : {kLast, kPrice, kCurrent}) {
            const std::optional<V>& raw = m[static_cast<std::size_t>(slot)];
            // Only values that are not given are passed over. With last 0 and price 101.5 the
            // result is 101.5.
            if (!detail::given(raw)) continue;
            const std::optional<double> converted = detail::try_real(*raw);
            // The first given value decides, even when it is unusable: with last -5 and price
            // 101.5 the entry is dropped and price is not tried.
            if (!converted || !usable_price(*converted)) return std::nullopt;
            return converted;
        }
        return std::nullopt;
    }

    // Collects the known members in one pass, settles symbol and price, then converts the rest. A
    // missing symbol or price drops the entry silently; a field that fails to convert drops it
    // with a log line.
    void tick_entry(std::string_view key, const V& payload) {
        if (payload.kind() != Kind::object) return;
        std::array<std::optional<V>, kSlotCount> m{};
        payload.for_each([&](std::string_view name, const V& value) {
            const int slot = slot_of(name);
            // A later member of the same name overwrites the earlier one. Payloads therefore need
            // no duplicate check, and both roads see the same value.
            if (slot >= 0) m[static_cast<std::size_t>(slot)] = value;
        });

        std::string symbol;
        // A symbol inside the payload takes precedence over the entry's key. Both are upper-cased,
        // since the cache and the subscriptions are looked up by this exact text.
        if (detail::given(m[kSymbol])) {
            symbol = core::ascii_upper(detail::text_of(*m[kSymbol]));
        } else {
            symbol = core::ascii_upper(key);
        }
        if (symbol.empty()) return;

        const std::optional<double> usable = tick_price(m);
        if (!usable) return;
        const double price = *usable;

        std::optional<TickData> tick;
        // Every conversion happens before anything is stored, so one bad field, such as a volume
        // of "abc", rejects the entry as a whole and leaves the cached tick as it was.
        try {
            // A value that is not a finite number counts as absent, as the
            // price does: the stream never stores one.
            const auto real = [&](Slot slot, const char* name, double fallback) {
                const double value = detail::real_or(m[static_cast<std::size_t>(slot)], name, fallback);
                // Text such as "nan" converts without an exception, so it is caught here: a high
                // of "nan" with a price of 101.5 becomes 101.5.
                return std::isfinite(value) ? value : fallback;
            };
            const auto integer = [&](Slot slot, const char* name) {
                return detail::integer_or_zero(m[static_cast<std::size_t>(slot)], name);
            };
            double bid = real(kBid, "bid", 0.0);
            double ask = real(kAsk, "ask", 0.0);
            if (!usable_price(bid) || !usable_price(ask)) {
                std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);
            }
            const double change = real(kChange, "change", 0.0);
            const double change_percent = real(kChangePercent, "change_percent", 0.0);
            const std::int64_t volume = integer(kVolume, "volume");
            const std::int64_t trades = integer(kTrades, "trades");
            // High and low fall back to the price, so a tick without them shows a range of one
            // point and not a range down to zero.
            const double high = real(kHigh, "high", price);
            const double low = real(kLow, "low", price);
            const std::int64_t bid_volume = integer(kBidVolume, "bid_volume");
            const std::int64_t ask_volume = integer(kAskVolume, "ask_volume");
            // Empty text is not given, so a market_state of "" gives way to st, and "UNKNOWN" is
            // used when neither is given.
            std::string state = detail::given(m[kMarketState]) ? detail::text_of(*m[kMarketState])
                                : detail::given(m[kSt])         ? detail::text_of(*m[kSt])
                                                                : std::string("UNKNOWN");
            const core::DateTime stamp = s_.reader.local_now(s_.clock());
            tick = TickData{
                .symbol = std::move(symbol),
                .price = price,
                .change = change,
                .change_percent = change_percent,
                .volume = volume,
                .trades = trades,
                .high = high,
                .low = low,
                .bid = bid,
                .ask = ask,
                .bid_volume = bid_volume,
                .ask_volume = ask_volume,
                .timestamp = stamp,
                .market_state = std::move(state),
            };
        } catch (const std::exception& e) {
            if (s_.may_print_bad_entry(symbol)) {
                s_.log().error("Error handling message: {}: {}", s_.for_log(symbol), s_.for_log(e.what()));
            }
            return;
        }
        s_.store_and_deliver(*tick);
    }

    ClientState& s_;
    FrameParser& parser_;
};

using detail::member;

// Log text of a value: text as is, null "None", others as to_text.
std::string shown(const Json* value) { return value ? detail::to_text(*value) : std::string("None"); }

// Turns one candle into a tick. Any exception thrown here is logged by process_frame and ends the
// message, and because all conversions come before the store, the cache is then unchanged.
void handle_kline(ClientState& s, const Json& data) {
    const Json* kline = member(data, "kline");
    // The candle is either nested under "kline" or spread over the message itself.
    const Json& candle = kline ? *kline : data;
    const Json* top = member(data, "symbol");
    const Json* symbol_value = nullptr;
    // A symbol on the message wins over the one in the candle. The candle is checked for being an
    // object on both paths: here before its symbol is looked up, and further down for the case
    // where the message supplied the symbol.
    if (detail::is_given(top)) {
        symbol_value = top;
    } else {
        if (!candle.is_object()) throw TypeError("kline is not a JSON object");
        symbol_value = member(candle, "symbol");
    }
    if (!detail::is_given(symbol_value)) return;
    if (!candle.is_object()) throw TypeError("kline is not a JSON object");
    if (!symbol_value->is_string()) throw TypeError("kline symbol is not text: " + detail::to_text(*symbol_value));

    // A candle without a usable close carries no price: dropped, never
    // stored as 0.0 over a good price.
    const Json* close = member(candle, "close");
    if (!close) return;
    // A close that is null or no number raises an exception and is logged, while one that reads as
    // zero, negative or NaN is dropped quietly on the next line.
    const double price = detail::to_real(*close, "close");
    if (!usable_price(price)) return;
    const Json* volume = member(candle, "volume");
    const Json* high = member(candle, "high");
    const Json* low = member(candle, "low");
    const Json* stamp = member(candle, "timestamp");
    // A missing or non-finite high or low becomes 0.0 here, unlike tick entries, which fall back
    // to the price. A value that does not convert, null included, raises an exception.
    const auto finite_or_zero = [](const Json* value, const char* name) {
        if (!value) return 0.0;
        const double read = detail::to_real(*value, name);
        return std::isfinite(read) ? read : 0.0;
    };
    core::DateTime timestamp;
    if (stamp) {
        if (!stamp->is_number()) throw TypeError("kline timestamp is not a number: " + detail::to_text(*stamp));
        // The stamp is divided by 1000 to get seconds, so 1500 means 1.5 seconds after the epoch.
        // The fraction is kept.
        timestamp = detail::local_from_unix_seconds(stamp->get<double>() / 1000.0);
    } else {
        timestamp = s.reader.local_now(s.clock());
    }
    TickData tick{
        .symbol = core::ascii_upper(symbol_value->get_ref<const std::string&>()),
        .price = price,
        .change = 0.0,
        .change_percent = 0.0,
        .volume = volume ? detail::to_integer(*volume, "volume") : 0,
        .trades = 0,
        .high = finite_or_zero(high, "high"),
        .low = finite_or_zero(low, "low"),
        .bid = 0.0,
        .ask = 0.0,
        .bid_volume = 0,
        .ask_volume = 0,
        .timestamp = timestamp,
        .market_state = "UNKNOWN",
    };
    // The change fields come from the tick this one replaces.
    if (!s.keep(tick.symbol, [&](auto admission) { return s.ticks.store_keeping_change(tick, admission); })) return;
    s.callbacks.deliver(tick, s.log());
}

// The project reader's road: every message type. Returns the pong to send.
std::optional<std::string> dispatch(ClientState& s, FrameParser& parser, const Json& data) {
    if (!data.is_object()) throw TypeError("message is not a JSON object: " + core::json::dump_line(data));
    const Json* type = member(data, "type");
    // The view points into the message tree, which outlives this call. A type that is missing or
    // not text leaves it empty and falls through to the debug line at the end.
    const std::string_view name = type && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                            : std::string_view();
    if (type && type->is_string()) {
        if (name == "ping") {
            const Json* stamp = member(data, "timestamp");
            Json pong = Json::object();
            pong["type"] = "pong";
            // The ping's timestamp is echoed unchanged, whatever its type, and is null when the
            // ping had none.
            pong["timestamp"] = stamp ? *stamp : Json(nullptr);
            return core::json::dump_line(pong);
        }
        if (name == "market_ticks") {
            (void)Handler<JsonView>(s, parser).ticks(JsonView{&data});  // this road always reads it whole
            return std::nullopt;
        }
        if (name == "market_prices" || name == "hb") {
            (void)Handler<JsonView>(s, parser).price_maps(JsonView{&data});  // likewise
            return std::nullopt;
        }
        if (name == "kline") {
            handle_kline(s, data);
            return std::nullopt;
        }
        if (name == "subscribeResponse") {
            const Json* status = member(data, "status");
            if (status && status->is_string() && status->get_ref<const std::string&>() == "success") {
                const Json* key = member(data, "subscriptionKey");
                // A confirmation without a key is still recorded, as null, so each success adds an
                // entry to the list.
                s.subscriptions.add_key(key ? *key : Json(nullptr));
                s.log().info("✅ Subscribed: {}", s.for_log(shown(key)));
            } else {
                s.log().error("❌ Subscription failed: {}", s.for_log(shown(member(data, "requestId"))));
            }
            return std::nullopt;
        }
        if (name == "error") {
            s.log().error("WebSocket error message: {}", s.for_log(shown(member(data, "message"))));
            return std::nullopt;
        }
    }
    s.log().debug("Unknown message type: {}", s.for_log(shown(type)));
    return std::nullopt;
}

// One value serves both "market_prices" and "hb", because price_maps treats them alike. The value
// none sends the message to the project reader.
enum class FastKind { none, ticks, prices };

// Whether simdjson's tree can take the message: an object with unique
// top-level names whose "type" is one of the hot types.
FastKind classify(FrameParser& parser, const dom::element& root) {
    if (root.type() != dom::element_type::OBJECT) return FastKind::none;
    parser.keys.clear();
    std::optional<dom::element> type;
    const dom::object object = root.get_object().value_unsafe();
    for (const dom::key_value_pair member : object) {
        parser.keys.push_back(member.key);
        if (member.key == "type") type = member.value;
    }
    // A repeated name at the top level is left to the project reader even for a hot type, since
    // the repeat could be "type" itself or one of the maps.
    if (!type || type->type() != dom::element_type::STRING || has_duplicates(parser.keys)) return FastKind::none;
    const std::string_view name = type->get_string().value_unsafe();
    if (name == "market_ticks") return FastKind::ticks;
    if (name == "market_prices" || name == "hb") return FastKind::prices;
    return FastKind::none;
}

}  // namespace

// Tries the simdjson road first and falls through to the project reader when parsing fails, the
// type is not a hot one, or a handler asks for it. Only a ping produces a return value. Errors
// while handling are logged here and go no further, so one bad message does not end the receive
// loop.
std::optional<std::string> ClientState::process_frame(std::string& frame) {
    // A flood that has ended gets its summary with the next frame, not only
    // with the next bad entry.
    if (skip_lines.waiting()) print_bad_entry_summary(skip_lines.due(clock().now()));
    FrameParser& p = *reader.parser;
    // One copy into a buffer that keeps its capacity (simdjson reads a little
    // past the end of its input).
    p.padded.reserve(frame.size() + simdjson::SIMDJSON_PADDING);
    // The assignment fits the capacity just reserved, so the padding behind the text stays
    // allocated. The parse below is told not to make its own copy (false) and depends on that.
    p.padded.assign(frame);
    dom::element root;
    if (p.dom.parse(p.padded.data(), p.padded.size(), false).get(root) == simdjson::SUCCESS) {
        const FastKind kind = classify(p, root);
        if (kind != FastKind::none) {
            Road road = Road::done;
            try {
                Handler<SimdView> handler(*this, p);
                road = kind == FastKind::ticks ? handler.ticks(SimdView{root}) : handler.price_maps(SimdView{root});
            } catch (const std::exception& e) {
                log().error("Error handling message: {}", for_log(e.what()));
                // Entries handled before the exception may already be stored and delivered, so the
                // frame must not go on to the project reader, which would deliver them again.
                return std::nullopt;
            }
            // Otherwise nothing was stored yet; the project reader takes it from here.
            if (road == Road::done) return std::nullopt;
        }
    }
    // Reads the caller's frame from the start, since nothing of the simdjson document is reused.
    std::optional<Json> data = core::json::try_parse(frame);
    if (!data) {
        // Only the first 100 characters are quoted, so a huge broken frame cannot flood the log.
        log().error("Invalid JSON message: {}", for_log(core::utf8::first_characters(frame, 100)));
        return std::nullopt;
    }
    try {
        return dispatch(*this, p, *data);
    } catch (const std::exception& e) {
        log().error("Error handling message: {}", for_log(e.what()));
    }
    return std::nullopt;
}

asio::awaitable<void> ClientState::handle_message(std::string frame) {
    // Holds the client's state alive while the send below is suspended, even if the last outside
    // owner lets go meanwhile.
    const std::shared_ptr<ClientState> self = shared_from_this();
    std::optional<std::string> pong = process_frame(frame);
    // Without an open socket there is nobody to answer, so the pong is dropped.
    if (!pong || !connection.ws) co_return;
    try {
        co_await connection.ws->send_text(*pong);
    } catch (const std::exception& e) {
        // Cancellation arrives as an exception too. It is passed on so that the coroutine really
        // ends; other send failures are logged and receiving goes on.
        if (core::is_cancellation(e)) throw;
        log().error("Error handling message: {}", for_log(e.what()));
    }
}

// The summary of a closed window is logged before the verdict is returned, so it appears ahead of
// the new entry's own line. Each call counts an entry, so call it once per bad entry and only when
// about to log.
bool ClientState::may_print_bad_entry(const std::string& symbol) {
    const bad_entry_lines::BadEntryLines::Verdict verdict =
        skip_lines.offer(symbol, subscriptions.contains(symbol), clock().now());
    print_bad_entry_summary(verdict.summary);
    return verdict.print;
}

void ClientState::print_bad_entry_summary(const std::optional<std::string>& summary) const {
    if (summary) log().error("{}", *summary);
}

// The cache is updated before the callbacks run, so a callback that queries the client already
// sees this tick. keep() tries the bounded store first and repeats it past the bound only for a
// subscribed symbol.
void ClientState::store_and_deliver(const TickData& tick) {
    if (!keep(tick.symbol, [&](auto admission) { return ticks.store(tick, admission); })) return;
    callbacks.deliver(tick, log());
}

bool ClientState::kept(detail::TickCache::Stored stored, const std::string& symbol) const {
    // refuse() reports first_refusal once in the cache's life, so this warning appears once
    // however many further symbols are turned away.
    if (stored == detail::TickCache::Stored::first_refusal) {
        log().warn("Symbol limit ({}) reached: ignoring ticks of further symbols such as {}", kMaxSymbols,
                   for_log(symbol));
    }
    return stored == detail::TickCache::Stored::yes;
}

}  // namespace norvik::data::pulse_client
