/*
 * Checks how BacktestConfig::from_params turns a map of named parameters into a typed
 * configuration. An empty map gives the defaults, a full map must reach each field under its own
 * name, and an unknown name or a value of the wrong type raises a TypeError. The parameters are
 * written as JSON text, parsed and wrapped in a ParamMap, so the tests also fix which JSON types a
 * field accepts.
 */
#include "norvik/trader_core/backtesting/config.hpp"

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::trader_core::backtesting::config {
namespace {

using core::ParamMap;
using core::json::Json;

TEST(BacktestConfig, NoParamsGiveTheDefaults) {
    const BacktestConfig c = BacktestConfig::from_params(ParamMap());
    EXPECT_EQ(c.initial_cash, 1'000'000.0);
    EXPECT_EQ(c.position_notional, 100'000.0);
    EXPECT_EQ(c.min_lot, 1);
    EXPECT_EQ(c.commission_per_share, 0.0);
    EXPECT_EQ(c.commission_pct_notional, 0.0015);
    // This field is optional but has a value by default, unlike csv_path and csv_column_mapping,
    // which start out empty.
    EXPECT_EQ(c.commission_rate, 0.15);
    EXPECT_FALSE(c.enable_detailed_fees);
    EXPECT_TRUE(c.enable_cdc_transaction_fee);
    EXPECT_FALSE(c.enable_cdc_custody_fee);
    EXPECT_TRUE(c.enable_cgt);
    EXPECT_TRUE(c.is_filer);
    EXPECT_TRUE(c.liquidate_at_end);
    EXPECT_EQ(c.slippage_bps, 0.0);
    EXPECT_EQ(c.interval, "1d");
    EXPECT_FALSE(c.intrabar_fill_resolution);
    EXPECT_FALSE(c.use_volume_caps);
    EXPECT_EQ(c.participation_rate, 0.1);
    EXPECT_EQ(c.same_minute_conflict, "STOP_LOSS_FIRST");
    EXPECT_FALSE(c.csv_path.has_value());
    EXPECT_FALSE(c.csv_column_mapping.has_value());
    EXPECT_EQ(c.csv_delimiter, ",");
    EXPECT_EQ(c.csv_encoding, "utf-8");
}

TEST(BacktestConfig, EveryFieldIsReadByName) {
    // Each value differs from its default, so a field that is not read, or is read under another
    // name, fails its check. A new field needs a value here that is not its default.
    const BacktestConfig c = BacktestConfig::from_params(ParamMap(Json::parse(R"({
        "initial_cash": 250000, "position_notional": 5000.5, "min_lot": 100,
        "commission_per_share": 0.01, "commission_pct_notional": 0.002, "commission_rate": null,
        "enable_detailed_fees": true, "enable_cdc_transaction_fee": false, "enable_cdc_custody_fee": true,
        "enable_cgt": false, "is_filer": false, "liquidate_at_end": false, "slippage_bps": 5,
        "interval": "1m", "intrabar_fill_resolution": true, "use_volume_caps": true,
        "participation_rate": 0.25, "same_minute_conflict": "OPEN_TO_CLOSE_DIRECTION",
        "csv_path": "/data/bars.csv", "csv_column_mapping": {"timestamp": "Date", "close": "Last"},
        "csv_delimiter": ";", "csv_encoding": "latin-1"})")));
    // Whole numbers in the JSON are accepted for fields that hold fractions, here and for
    // slippage_bps.
    EXPECT_EQ(c.initial_cash, 250000.0);
    EXPECT_EQ(c.position_notional, 5000.5);
    EXPECT_EQ(c.min_lot, 100);
    EXPECT_EQ(c.commission_per_share, 0.01);
    EXPECT_EQ(c.commission_pct_notional, 0.002);
    // An explicit null clears the rate; leaving the name out would give 0.15 instead.
    EXPECT_FALSE(c.commission_rate.has_value());
    EXPECT_TRUE(c.enable_detailed_fees);
    EXPECT_FALSE(c.enable_cdc_transaction_fee);
    EXPECT_TRUE(c.enable_cdc_custody_fee);
    EXPECT_FALSE(c.enable_cgt);
    EXPECT_FALSE(c.is_filer);
    EXPECT_FALSE(c.liquidate_at_end);
    EXPECT_EQ(c.slippage_bps, 5.0);
    EXPECT_EQ(c.interval, "1m");
    EXPECT_TRUE(c.intrabar_fill_resolution);
    EXPECT_TRUE(c.use_volume_caps);
    EXPECT_EQ(c.participation_rate, 0.25);
    EXPECT_EQ(c.same_minute_conflict, "OPEN_TO_CLOSE_DIRECTION");
    EXPECT_EQ(c.csv_path, std::filesystem::path("/data/bars.csv"));
    ASSERT_TRUE(c.csv_column_mapping.has_value());
    // A std::map is sorted by key, so the order of the columns in the JSON plays no part.
    EXPECT_EQ(*c.csv_column_mapping, (std::map<std::string, std::string>{{"close", "Last"}, {"timestamp", "Date"}}));
    EXPECT_EQ(c.csv_delimiter, ";");
    EXPECT_EQ(c.csv_encoding, "latin-1");
}

TEST(BacktestConfig, UnknownNamesAndWrongTypesAreTypeErrors) {
    struct Case {
        const char* params;
        const char* message;
    };
    // Nothing is converted on the way in: 1.5 is not rounded to a lot, the text "0.15" is not
    // parsed and 1 does not pass for true. An unknown name is refused even beside a valid one. The
    // messages use Python's type names, and for the mapping they tell a wrong container from a
    // wrong value inside it.
    const Case cases[] = {
        {R"({"initial_cash": 1000, "stop_loss_pct": 2})", "unexpected keyword argument 'stop_loss_pct'"},
        {R"({"min_lot": 1.5})", "parameter 'min_lot' must be an integer, not float"},
        {R"({"commission_rate": "0.15"})", "parameter 'commission_rate' must be a number, not str"},
        {R"({"liquidate_at_end": 1})", "parameter 'liquidate_at_end' must be a bool, not int"},
        {R"({"csv_column_mapping": ["Date"]})", "parameter 'csv_column_mapping' must be a dict of str or None, not list"},
        {R"({"csv_column_mapping": {"close": 3}})", "parameter 'csv_column_mapping' must be a dict of str, not a dict holding int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_ERROR(BacktestConfig::from_params(ParamMap(Json::parse(c.params))), TypeError, c.message);
    }
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::config
