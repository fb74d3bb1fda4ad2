/*
 * Checks how a ParamMap built from a JSON object hands out values by name through typed accessors,
 * and how its errors name the parameter and the Python-style kind it held. A typical test parses a
 * literal with params(), calls accessors, and compares the value or the message that type_error()
 * catches. The map also carries state: it knows which names have been read, and reject_unknown()
 * reports the first one left over. MaCross shows the order this needs, with the reads first and
 * reject_unknown() last.
 */
#include "norvik/core/param_map.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::core {
namespace {

ParamMap params(std::string_view text) { return ParamMap(json::parse(text)); }

// Returns the TypeError's message, so one comparison checks both that the call threw and what it
// said. A call that returns normally yields a text matching none of the expected messages; an
// exception of another type passes through and fails the test.
template <class F>
std::string type_error(F&& read) {
    try {
        read();
    } catch (const TypeError& e) {
        return e.what();
    }
    return "(no TypeError)";
}

// The shape of a strategy template's constructor.
struct MaCross {
    explicit MaCross(const ParamMap& p)
        : fast(p.integer_or("fast", 10)),
          slow(p.integer_or("slow", 30)),
          threshold(p.real_or("threshold", 0.5)),
          symbol(p.optional_text_or("symbol", std::nullopt)) {
        // Runs after the initialisers above have read their names, because a name counts as
        // unknown until it is read or listed. Called first, it would refuse "fast" itself.
        p.reject_unknown();
    }
    std::int64_t fast;
    std::int64_t slow;
    double threshold;
    std::optional<std::string> symbol;
};

TEST(ParamMap, ReadsEveryKindThroughItsAccessor) {
    ParamMap p = params(R"({"n": 14, "x": 0.25, "on": true, "name": "ma", "maybe": null,
                            "symbols": ["OGDC", "PPL"], "extra": {"k": [1]}})");
    EXPECT_EQ(p.integer("n"), 14);
    EXPECT_EQ(p.real("x"), 0.25);
    EXPECT_TRUE(p.boolean("on"));
    EXPECT_EQ(p.text("name"), "ma");
    EXPECT_EQ(p.optional_text("maybe"), std::nullopt);
    EXPECT_EQ(p.optional_text("name"), "ma");
    EXPECT_EQ(p.text_list("symbols"), (std::vector<std::string>{"OGDC", "PPL"}));
    EXPECT_EQ(json::dump_compact(p.raw("extra")), R"({"k":[1]})");
    EXPECT_TRUE(p.contains("maybe"));
    EXPECT_FALSE(p.contains("absent"));
    // "maybe" holds null and still counts, so a null entry is present in size(), names() and
    // contains().
    EXPECT_EQ(p.size(), 7u);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"n", "x", "on", "name", "maybe", "symbols", "extra"}));
}

TEST(ParamMap, IntegerWidensToRealButNothingElseConverts) {
    ParamMap p = params(R"({"i": 3, "big": 18446744073709551615, "r": 3.0, "b": true, "s": "3", "nan": NaN})");
    EXPECT_EQ(p.real("i"), 3.0);
    EXPECT_EQ(p.real("big"), 18446744073709551615.0);
    EXPECT_TRUE(std::isnan(p.real("nan")));
    // 3.0 is a whole number but was written as a float, and integer() goes by the kind, not the
    // value.
    EXPECT_EQ(type_error([&] { p.integer("r"); }), "parameter 'r' must be an integer, not float");
    EXPECT_EQ(type_error([&] { p.real("b"); }), "parameter 'b' must be a number, not bool");
    EXPECT_EQ(type_error([&] { p.integer("b"); }), "parameter 'b' must be an integer, not bool");
    EXPECT_EQ(type_error([&] { p.real("s"); }), "parameter 's' must be a number, not str");
    EXPECT_EQ(type_error([&] { p.boolean("i"); }), "parameter 'i' must be a bool, not int");
    EXPECT_EQ(type_error([&] { p.text("i"); }), "parameter 'i' must be a str, not int");
    // 18446744073709551615 is 2^64 - 1, above the int64 maximum of 2^63 - 1. Its kind is right and
    // its size is not, hence ValueError where the wrong kinds above give TypeError; real() takes
    // it, rounded to a double.
    EXPECT_THROW(p.integer("big"), ValueError);
}

TEST(ParamMap, WrongTypesNameTheParameterAndTheKindGiven) {
    ParamMap p = params(R"({"ma_period": "20", "none": null, "list": [1, "a"], "map": {}, "flag": false})");
    struct Case {
        std::string message;
        const char* expected;
    };
    // The reads run while this array is built, and the loop below only compares the collected
    // messages.
    const Case cases[] = {
        {type_error([&] { p.integer("ma_period"); }), "parameter 'ma_period' must be an integer, not str"},
        {type_error([&] { p.real("none"); }), "parameter 'none' must be a number, not NoneType"},
        {type_error([&] { p.text("none"); }), "parameter 'none' must be a str, not NoneType"},
        {type_error([&] { p.optional_text("flag"); }), "parameter 'flag' must be a str or None, not bool"},
        {type_error([&] { p.text_list("map"); }), "parameter 'map' must be a list of str, not dict"},
        {type_error([&] { p.text_list("list"); }), "parameter 'list' must be a list of str, not a list holding int"},
        {type_error([&] { p.integer_or("list", 1); }), "parameter 'list' must be an integer, not list"},
        {type_error([&] { p.real_or("none", 1.0); }), "parameter 'none' must be a number, not NoneType"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(ParamMap, MissingRequiredParameterIsATypeError) {
    ParamMap p = params("{}");
    EXPECT_EQ(type_error([&] { p.integer("ma_period"); }), "missing required argument 'ma_period'");
    EXPECT_EQ(type_error([&] { p.raw("x"); }), "missing required argument 'x'");
    EXPECT_EQ(type_error([&] { p.optional_text("symbol"); }), "missing required argument 'symbol'");
}

TEST(ParamMap, DefaultsApplyOnlyWhenTheNameIsAbsent) {
    ParamMap p = params(R"({"symbol": null, "name": "x", "n": 2})");
    EXPECT_EQ(p.integer_or("n", 7), 2);
    EXPECT_EQ(p.integer_or("m", 7), 7);
    EXPECT_EQ(p.real_or("r", 1.5), 1.5);
    // A value found under the name still widens from integer to real, as it does in real().
    EXPECT_EQ(p.real_or("n", 1.5), 2.0);
    EXPECT_TRUE(p.boolean_or("b", true));
    EXPECT_EQ(p.text_or("name", "d"), "x");
    EXPECT_EQ(p.text_or("other", "d"), "d");
    // null means none and does not take the default.
    EXPECT_EQ(p.optional_text_or("symbol", "OGDC"), std::nullopt);
    EXPECT_EQ(p.optional_text_or("absent", "OGDC"), "OGDC");
    EXPECT_EQ(p.text_list_or("absent", {"A"}), (std::vector<std::string>{"A"}));
    EXPECT_FALSE(p.raw_or_none("absent").has_value());
    EXPECT_TRUE(p.raw_or_none("symbol")->is_null());
}

TEST(ParamMap, ConstructorRejectsTheFirstNameItDidNotRead) {
    MaCross defaults(params("{}"));
    EXPECT_EQ(defaults.fast, 10);
    EXPECT_EQ(defaults.slow, 30);
    EXPECT_EQ(defaults.symbol, std::nullopt);

    MaCross given(params(R"({"slow": 50, "symbol": "OGDC", "threshold": 1})"));
    EXPECT_EQ(given.slow, 50);
    EXPECT_EQ(given.threshold, 1.0);
    EXPECT_EQ(given.symbol, "OGDC");

    // "fast" has been read, so "foo" and "bar" are left over, and the one standing first in the
    // JSON is reported.
    EXPECT_EQ(type_error([] { MaCross bad(params(R"({"fast": 5, "foo": 1, "bar": 2})")); }),
              "unexpected keyword argument 'foo'");
    // The read throws in the initialiser list, so the constructor body with reject_unknown() is
    // not reached.
    EXPECT_EQ(type_error([] { MaCross bad(params(R"({"fast": "5"})")); }),
              "parameter 'fast' must be an integer, not str");
}

TEST(ParamMap, RejectUnknownAcceptsNamesListedAsKnown) {
    ParamMap p = params(R"({"a": 1, "b": 2, "c": 3})");
    p.integer("a");
    p.integer_or("d", 0);
    EXPECT_NO_THROW(p.reject_unknown({"b", "c"}));
    EXPECT_EQ(type_error([&] { p.reject_unknown({"b"}); }), "unexpected keyword argument 'c'");
    // contains() is a question, not a read.
    EXPECT_TRUE(p.contains("c"));
    // Names passed to an earlier call are not remembered: "b" was accepted above, but it was never
    // read and is now the first leftover.
    EXPECT_EQ(type_error([&] { p.reject_unknown(); }), "unexpected keyword argument 'b'");
}

TEST(ParamMap, RefusesAnythingButAnObject) {
    EXPECT_EQ(type_error([] { ParamMap p(json::parse("[1]")); }), "parameters must be an object, not list");
    EXPECT_EQ(type_error([] { ParamMap p(json::parse("null")); }), "parameters must be an object, not NoneType");
    EXPECT_TRUE(ParamMap().empty());
    EXPECT_NO_THROW(ParamMap().reject_unknown());
}

}  // namespace
}  // namespace norvik::core
