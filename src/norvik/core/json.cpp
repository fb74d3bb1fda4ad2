/*
 * Writes Json trees out as text, reads text back into Json trees, and answers small questions
 * about a value, such as its truth or its kind. The dump functions share one path: write starts a
 * Writer at level 0, which walks the tree recursively and appends to a single string. Going the
 * other way, parse and try_parse each make a Reader for one text, whose cursor only has to be
 * followed forward through mutually recursive methods. Both directions report trouble by throwing,
 * and try_parse alone turns that into an empty result.
 */
#include "norvik/core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/core/number_text.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/utf8.hpp"

namespace norvik::core::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Deeper values are refused by the reader; the writer's own bound only keeps
// a value built in code from exhausting the stack.
constexpr int kMaxReadDepth = 512;
constexpr int kMaxWriteDepth = 10000;

// Objects with more members than this find duplicate keys through a hash
// index instead of a linear scan.
constexpr std::size_t kLinearKeyScan = 32;

// ---------------------------------------------------------------- writer

// Bytes a string can hold that the writer copies unchanged: printable ASCII
// other than '"' and '\\'. DEL (0x7F) is copied only without ensure_ascii,
// as Python's json module does.
struct PlainTable {
    // Bytes from 0x80 up stay false in both tables, so a run stops there and the sequence is
    // decoded and checked even when it will then be copied unchanged.
    bool ascii[256] = {};
    bool raw[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x7F; ++c) {
            ascii[c] = c != '"' && c != '\\';
            raw[c] = ascii[c];
        }
        raw[0x7F] = true;
    }
};
constexpr PlainTable kPlain{};

void append_u_escape(std::string& out, unsigned unit) {
    char text[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                    kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
    out.append(text, 6);
}

// Appends to a string it does not own, which must outlive it. Text already appended stays there
// when a method throws; write discards it because its string is local.
class Writer {
public:
    // indent < 0 means one line; `compact` drops the blanks after "," and ":".
    Writer(std::string& out, int indent, bool compact, bool ensure_ascii)
        : out_(out), indent_(indent), ensure_ascii_(ensure_ascii),
          item_separator_(indent >= 0 || compact ? "," : ", "), key_separator_(compact ? ":" : ": "),
          plain_(ensure_ascii ? kPlain.ascii : kPlain.raw) {}

    // The level is the number of containers around v. It sets the indentation and feeds the depth
    // bound, so each recursive call must pass one more than its own level.
    void value(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null:
                out_ += "null";
                return;
            case Json::value_t::boolean:
                out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                integer(v.get_ref<const Json::number_integer_t&>());
                return;
            case Json::value_t::number_unsigned:
                integer(v.get_ref<const Json::number_unsigned_t&>());
                return;
            case Json::value_t::number_float:
                real(v.get_ref<const Json::number_float_t&>());
                return;
            case Json::value_t::string:
                string(v.get_ref<const Json::string_t&>());
                return;
            case Json::value_t::array:
                array(v.get_ref<const Json::array_t&>(), level);
                return;
            case Json::value_t::object:
                object(v.get_ref<const Json::object_t&>(), level);
                return;
            case Json::value_t::binary:
                throw TypeError("Object of type bytes is not JSON serializable");
            // Leaves the switch for the throw below it, as does a type outside the listed ones.
            case Json::value_t::discarded:
                break;
        }
        throw ValueError("a discarded JSON value cannot be written");
    }

private:
    template <class Integer>
    void integer(Integer n) {
        // The longest texts, -9223372036854775808 and 18446744073709551615, both take 20
        // characters, so the conversion cannot run out of room and its error code can be ignored.
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
        (void)ec;
        out_.append(buffer, end);
    }

    // The non-finite values are handled first because they have fixed tokens here;
    // append_repr_double gets finite values only.
    void real(double x) {
        if (std::isnan(x)) {
            out_ += "NaN";
        } else if (std::isinf(x)) {
            out_ += x < 0 ? "-Infinity" : "Infinity";
        } else {
            append_repr_double(out_, x);
        }
    }

    // Alternates between copying a whole run of plain bytes at once and handling the single
    // character that ended the run. Object keys pass through here too, so they get the same
    // escapes and the same UTF-8 check.
    void string(const std::string& s) {
        out_ += '"';
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        while (p < end) {
            const auto* run = p;
            while (p < end && plain_[*p]) ++p;
            out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            // The run may have reached the end of the string, where there is no byte left to read.
            if (p == end) break;
            unsigned char c = *p;
            if (c < 0x80u) {
                ++p;
                switch (c) {
                    case '"': out_ += "\\\""; break;
                    case '\\': out_ += "\\\\"; break;
                    case '\n': out_ += "\\n"; break;
                    case '\r': out_ += "\\r"; break;
                    case '\t': out_ += "\\t"; break;
                    case '\b': out_ += "\\b"; break;
                    case '\f': out_ += "\\f"; break;
                    default: append_u_escape(out_, c); break;
                }
                continue;
            }
            const utf8::Sequence sequence = utf8::decode(p, end);
            const std::size_t length = sequence.length;
            const char32_t cp = sequence.code_point;
            // A zero length marks a malformed sequence. The reported offset counts bytes from the
            // start of this one string or key, not from the start of the output.
            if (length == 0) {
                throw ValueError("invalid UTF-8 in JSON string at byte " +
                                 std::to_string(p - reinterpret_cast<const unsigned char*>(s.data())));
            }
            if (!ensure_ascii_) {
                out_.append(reinterpret_cast<const char*>(p), length);
            } else if (cp < 0x10000) {
                append_u_escape(out_, static_cast<unsigned>(cp));
            } else {
                char32_t v = cp - 0x10000;
                append_u_escape(out_, static_cast<unsigned>(0xD800 + (v >> 10)));
                append_u_escape(out_, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            }
            p += length;
        }
        out_ += '"';
    }

    // Does nothing in the one-line forms, so array and object can call it unconditionally. An
    // indent of 0 still breaks the line; an indent of 2 at level 3 adds six blanks.
    void newline(int level) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level), ' ');
    }

    // Called for non-empty containers only, before they recurse. Levels 0 to 9999 pass, so 10000
    // nested containers can be written and a non-empty one inside them throws.
    void enter(int level) {
        if (level >= kMaxWriteDepth) throw ValueError("JSON value nested too deeply to write");
    }

    void array(const Json::array_t& items, int level) {
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        enter(level);
        out_ += '[';
        bool first = true;
        for (const Json& item : items) {
            // The separator goes before each item but the first, so none trails after the last.
            // With indent 2, [1,2] becomes "[", "  1,", "  2" and "]" on four lines.
            if (!first) out_ += item_separator_;
            first = false;
            newline(level + 1);
            value(item, level + 1);
        }
        // The closing bracket lines up with the line that opened the array, hence this level and
        // not the items' level.
        newline(level);
        out_ += ']';
    }

    void object(const Json::object_t& members, int level) {
        if (members.empty()) {
            out_ += "{}";
            return;
        }
        enter(level);
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : members) {
            if (!first) out_ += item_separator_;
            first = false;
            newline(level + 1);
            string(key);
            out_ += key_separator_;
            value(item, level + 1);
        }
        newline(level);
        out_ += '}';
    }

    std::string& out_;
    int indent_;
    bool ensure_ascii_;
    const char* item_separator_;
    const char* key_separator_;
    // Points into the constant table chosen at construction, which spares the inner loop of string
    // a test of ensure_ascii for each byte.
    const bool* plain_;
};

std::string write(const Json& value, int indent, bool compact, WriteOptions options) {
    std::string out;
    Writer(out, indent, compact, options.ensure_ascii).value(value, 0);
    return out;
}

// ---------------------------------------------------------------- reader

// Bytes a string can hold that need no check: ASCII from 0x20 except '"' and '\\'.
struct StringTable {
    // Unlike the writer's ASCII table this one includes DEL, which may stand unescaped in JSON
    // text. Control characters and bytes from 0x80 up are left false, so that string stops and
    // examines them.
    bool plain[256] = {};
    constexpr StringTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr StringTable kString{};

// Compares directly rather than through std::isdigit, which is undefined for a negative char; a
// byte above 0x7F is simply not a digit here.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one text and is then finished: a throw leaves the depth and the buffers as they were at
// that moment. The text is borrowed, need not end in a null, and must outlive the Reader, so each
// look at *p_ needs a bound check first. A parsing method starts with p_ on the first character of
// its item and returns with p_ just past the last.
class Reader {
public:
    explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Json document() {
        Json result;
        // Without this check the mark would still be refused, but only with the vague "Expecting
        // value".
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", p_);
        }
        skip_blanks();
        value(result);
        skip_blanks();
        // Only blanks may follow the value: "1 2" fails here at char 2.
        if (p_ != end_) fail("Extra data", p_);
        return result;
    }

private:
    using Members = std::vector<std::pair<std::string, Json>>;

    [[noreturn]] void fail(const char* problem, const char* at) const {
        // Positions as Python's json module gives them: 1-based line and
        // column, 0-based character index, counted in code points (a byte
        // that is not a UTF-8 continuation byte starts a character).
        std::size_t line = 1, column = 1, index = 0;
        for (const char* q = begin_; q < at; ++q) {
            auto c = static_cast<unsigned char>(*q);
            if ((c & 0xC0u) == 0x80u) continue;
            ++index;
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ValueError(std::string(problem) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                         " (char " + std::to_string(index) + ")");
    }

    void skip_blanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Moves p_ only on a full match, so a failed attempt leaves it on the start of the value for
    // the error message. What follows the word is not examined: "truex" reads as true, and the x
    // is then refused by the caller.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    void value(Json& out) {
        if (p_ == end_) fail("Expecting value", p_);
        switch (*p_) {
            case '{':
                object(out);
                return;
            case '[':
                array(out);
                return;
            case '"':
                // Makes out an empty string first, so that the characters are appended straight
                // into its own storage with no temporary.
                out = Json::value_t::string;
                string(out.get_ref<Json::string_t&>());
                return;
            case 't':
                if (literal("true")) {
                    out = true;
                    return;
                }
                break;
            case 'f':
                if (literal("false")) {
                    out = false;
                    return;
                }
                break;
            case 'n':
                if (literal("null")) {
                    out = nullptr;
                    return;
                }
                break;
            case 'N':
                if (literal("NaN")) {
                    out = std::numeric_limits<double>::quiet_NaN();
                    return;
                }
                break;
            case 'I':
                if (literal("Infinity")) {
                    out = std::numeric_limits<double>::infinity();
                    return;
                }
                break;
            case '-':
                // The number scanner knows only digits after a sign, so negative infinity is
                // picked out beforehand.
                if (p_ + 1 < end_ && p_[1] == 'I') {
                    ++p_;
                    if (literal("Infinity")) {
                        out = -std::numeric_limits<double>::infinity();
                        return;
                    }
                    // Steps back onto the sign, so that the error for a text like "-Inf" points at
                    // the start of the value.
                    --p_;
                    break;
                }
                number(out);
                return;
            default:
                if (is_digit(*p_)) {
                    number(out);
                    return;
                }
                break;
        }
        fail("Expecting value", p_);
    }

    // Counts open arrays and objects together: 512 may be open, and the next one fails at its
    // opening bracket. Each normal way out of array and object must lower depth_ again, or
    // siblings would count as nesting.
    void enter(const char* at) {
        if (++depth_ > kMaxReadDepth) fail("Nesting too deep", at);
    }

    void array(Json& out) {
        enter(p_);
        ++p_;
        out = Json::value_t::array;
        auto& items = out.get_ref<Json::array_t&>();
        skip_blanks();
        // The closing bracket directly after the opening one is accepted only here. After a comma
        // the loop demands a value, so "[1,]" fails with "Expecting value" at the bracket.
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return;
        }
        while (true) {
            skip_blanks();
            // The item is created in place and then filled. The reference from back() holds during
            // the call because nested arrays grow vectors of their own, not this one.
            items.emplace_back();
            value(items.back());
            skip_blanks();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                break;
            }
            fail("Expecting ',' delimiter", p_);
        }
        --depth_;
    }

    void object(Json& out) {
        enter(p_);
        ++p_;
        // Members gather in a per-depth buffer first: ordered_json's own
        // vector holds const keys, so growing it would deep-copy every value.
        auto level = static_cast<std::size_t>(depth_);
        // The buffer for a depth is made on first use and then shared by later objects at that
        // depth. Since depth_ is at least 1 here, entry 0 stays empty.
        if (members_.size() <= level) members_.resize(level + 1);
        std::unordered_map<std::string, std::size_t> index;
        skip_blanks();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            out = Json::value_t::object;
            return;
        }
        while (true) {
            // Reached after the opening brace and after each comma, so a trailing comma as in
            // {"a":1,} is refused here.
            if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
            std::string key;
            string(key);
            skip_blanks();
            if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
            ++p_;
            skip_blanks();
            // Fetched anew for each member, and again after the loop: a nested object may have
            // resized members_, which moves the inner vectors and would leave an earlier reference
            // dangling.
            Members& members = members_[level];
            Json* slot = nullptr;
            if (members.size() < kLinearKeyScan) {
                for (auto& member : members) {
                    if (member.first == key) {
                        slot = &member.second;
                        break;
                    }
                }
            } else {
                // Built once, when 32 distinct members are already stored and another is read.
                // From then on it is never empty, and small objects never pay for it.
                if (index.empty()) {
                    for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
                }
                // Stores the position the member will take if it is new, since positions survive
                // growth of the buffer while pointers would not. The key is copied here because it
                // is moved into the buffer below.
                auto [found, inserted] = index.emplace(key, members.size());
                if (!inserted) slot = &members[found->second].second;
            }
            // So {"a":1,"b":2,"a":3} gives "a" as 3, followed by "b" as 2.
            if (slot != nullptr) {
                // A repeated key keeps its first place and takes the last value.
                *slot = Json();
            } else {
                members.emplace_back(std::move(key), Json());
                slot = &members.back().second;
            }
            // The slot stays put while the value is read: deeper objects use
            // other buffers, and moving the outer vector keeps each buffer.
            value(*slot);
            skip_blanks();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_blanks();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                break;
            }
            fail("Expecting ',' delimiter", p_);
        }
        Members& members = members_[level];
        out = Json::value_t::object;
        auto& object = out.get_ref<Json::object_t&>();
        // Room for all members is taken at once, so the final container does not grow and copy
        // while it is being filled.
        object.reserve(members.size());
        // Calls the underlying vector directly, because ordered_map's own insertion searches for
        // the key each time. That is valid only because repeated keys were already merged above.
        for (auto& [key, item] : members) object.Container::emplace_back(std::move(key), std::move(item));
        // Must be empty before the next object at this depth, or that object would inherit these
        // members. Clearing keeps the capacity for reuse.
        members.clear();
        --depth_;
    }

    // Appends to out without clearing it, so callers pass an empty string. The opening quote is
    // remembered because an unterminated string is reported there and not at the end of the text.
    void string(std::string& out) {
        const char* start = p_;
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ < end_ && kString.plain[static_cast<unsigned char>(*p_)]) ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail("Unterminated string starting at", start);
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                escape(out, start);
            } else if (c < 0x20u) {
                // Raw line breaks and tabs inside a string end up here; they are accepted only as
                // escapes.
                fail("Invalid control character at", p_);
            } else {
                const std::size_t length = utf8::decode(reinterpret_cast<const unsigned char*>(p_),
                                                        reinterpret_cast<const unsigned char*>(end_))
                                               .length;
                // Well-formed multi-byte characters are copied byte for byte; a zero length from
                // the decoder means the sequence is malformed.
                if (length == 0) fail("Invalid UTF-8 at", p_);
                out.append(p_, length);
                p_ += length;
            }
        }
    }

    // Four hex digits after "\u" at p_, or -1.
    int unit_at(const char* at) const {
        // Needs all six characters, checked before any is read. It leaves p_ alone, which lets
        // escape use it to look ahead for a second surrogate.
        if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
        int unit = 0;
        for (int i = 2; i < 6; ++i) {
            int digit = hex_value(at[i]);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    void escape(std::string& out, const char* string_start) {
        if (end_ - p_ < 2) fail("Unterminated string starting at", string_start);
        char kind = p_[1];
        switch (kind) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                int unit = unit_at(p_);
                if (unit < 0) fail("Invalid \\uXXXX escape", p_ + 1);
                p_ += 6;
                char32_t cp = static_cast<char32_t>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    int low = unit_at(p_);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                             (static_cast<char32_t>(low) - 0xDC00);
                        p_ += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                utf8::append(out, cp);
                return;
            }
            default:
                fail("Invalid \\escape", p_);
        }
        p_ += 2;
    }

    // First finds the extent of the number by the JSON grammar, noting where its parts lie, and
    // only then converts it. Integers are tried exactly; real numbers and integers that fit no
    // 64-bit type go through double.
    void number(Json& out) {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) fail("Expecting value", start);
        const char* digits = p_;
        // A leading zero stands alone, so "01" reads as 0 and leaves the 1 behind for the caller
        // to refuse.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        const char* digits_end = p_;
        const char* fraction = nullptr;
        bool is_real = false;
        // The point is taken only with a digit after it. For "1." the number ends at 1 and the
        // point is left for the caller to refuse.
        if (end_ - p_ >= 2 && *p_ == '.' && is_digit(p_[1])) {
            fraction = p_ + 1;
            p_ += 2;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_real = true;
        }
        const char* fraction_end = p_;
        const char* exponent = nullptr;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            // Looks ahead with q so that p_ stays on the "e" unless a digit really follows; "1e+"
            // is read as 1 with "e+" left over.
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && is_digit(*q)) {
                exponent = p_ + 1;
                p_ = q + 1;
                while (p_ < end_ && is_digit(*p_)) ++p_;
                is_real = true;
            }
        }
        if (!is_real) {
            auto count = digits_end - digits;
            // Nineteen digits reach at most 9999999999999999999, which is below the uint64 limit
            // of 18446744073709551615, so the sum cannot wrap.
            if (count <= 19) {
                std::uint64_t magnitude = 0;
                for (const char* q = digits; q < digits_end; ++q) magnitude = magnitude * 10 + std::uint64_t(*q - '0');
                constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                if (!negative) {
                    if (magnitude <= kInt64Max) {
                        out = static_cast<std::int64_t>(magnitude);
                    } else {
                        out = magnitude;
                    }
                    return;
                }
                // The magnitude 9223372036854775808 exists in int64 only as the minimum, so it is
                // assigned directly instead of being negated. Larger negative magnitudes fall
                // through to double.
                if (magnitude <= kInt64Max + 1) {
                    // -0 reads as the integer 0, as Python's json module reads it.
                    out = magnitude == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
                    return;
                }
            } else if (count == 20 && !negative) {
                std::uint64_t magnitude = 0;
                auto [end, ec] = std::from_chars(digits, digits_end, magnitude);
                if (ec == std::errc() && end == digits_end) {
                    out = magnitude;
                    return;
                }
            }
        }
        double real = 0.0;
        auto [end, ec] = std::from_chars(start, p_, real);
        if (ec == std::errc::result_out_of_range) {
            // On this error std::from_chars leaves real unchanged and does not say whether the
            // number was too large or too small, so that is worked out from the digits. The helper
            // sees no sign, hence the negation after it.
            real = out_of_range(digits, digits_end, fraction, fraction_end, exponent, p_);
            if (negative) real = -real;
        } else if (ec != std::errc() || end != p_) {
            fail("Expecting value", start);
        }
        out = real;
    }

    // The value of a number whose magnitude a double cannot hold: infinity
    // when it is at least 1, else zero (std::from_chars leaves it to us).
    static double out_of_range(const char* digits, const char* digits_end, const char* fraction,
                               const char* fraction_end, const char* exponent, const char* number_end) {
        long long order = 0;  // decimal exponent of the leading non-zero digit
        const char* q = digits;
        while (q < digits_end && *q == '0') ++q;
        if (q < digits_end) {
            // Two digits after the leading one mean hundreds, so "123" has order 2.
            order = digits_end - q - 1;
        } else if (fraction != nullptr) {
            const char* f = fraction;
            while (f < fraction_end && *f == '0') ++f;
            // Three zeros before the first other digit give order -4, as in 0.00012.
            order = -(f - fraction) - 1;
        }
        if (exponent != nullptr) {
            bool minus = *exponent == '-';
            if (*exponent == '+' || *exponent == '-') ++exponent;
            long long e = 0;
            for (; exponent < number_end; ++exponent) {
                // Further digits are ignored once e reaches 100000000, which keeps it below
                // 1000000000 and free of overflow however long the exponent is.
                if (e < 100000000) e = e * 10 + (*exponent - '0');
            }
            order += minus ? -e : e;
        }
        // Only the side of 1 matters, since the caller already knows the number is out of range:
        // 1e400 has order 400 and gives infinity, 123e-500 has order -498 and gives zero.
        return order >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    // Indexed by depth_, one buffer for each object level met so far, so an outer object's members
    // stay untouched while an inner object is read.
    std::vector<Members> members_;
};

// Plain comparison would call NaN unequal to itself and 0.0 equal to -0.0; the NaN test and the
// sign test reverse both.
bool identical_real(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace

std::string dump_indented(const Json& value, int indent, WriteOptions options) {
    // A negative indent is raised to 0 because Writer would take it as the one-line form.
    return write(value, indent < 0 ? 0 : indent, false, options);
}

std::string dump_line(const Json& value, WriteOptions options) { return write(value, -1, false, options); }

std::string dump_compact(const Json& value, WriteOptions options) { return write(value, -1, true, options); }

Json parse(std::string_view text) { return Reader(text).document(); }

std::optional<Json> try_parse(std::string_view text) noexcept {
    try {
        return Reader(text).document();
    } catch (...) {
        return std::nullopt;
    }
}

bool identical(const Json& a, const Json& b) noexcept {
    // Kinds are compared first because the library's own == treats numbers of different kinds as
    // equal when their values match, such as 1 and 1.0.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::number_float:
            return identical_real(a.get_ref<const Json::number_float_t&>(), b.get_ref<const Json::number_float_t&>());
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!identical(x[i], y[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size()) return false;
            // The sizes are equal, so testing i alone keeps j in range too. Comparing position by
            // position makes a different member order count as a difference.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !identical(i->second, j->second)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

bool truthy(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        case Json::value_t::binary: return !value.get_binary().empty();
        // Covers null and discarded values.
        default: return false;
    }
}

// The text gets no CSV quoting here, so a comma or quote in a string comes out as it is.
std::string field_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return repr_double(value.get<double>());
        case Json::value_t::string: return value.get<std::string>();
        // Binary values land here as well, and dump_line throws a TypeError for them.
        default: return dump_line(value);
    }
}

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* type_name(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::binary: return "bytes";
        default: return "dict";
    }
}

}  // namespace norvik::core::json
