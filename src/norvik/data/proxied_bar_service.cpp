/*
 * Fetches price history through a trading client and returns it as an object with "symbol" and
 * "data". Daily requests pass the client's answer on unchanged, while other intervals fill in
 * missing dates, unwrap the candle list from the answer and turn each candle into a named row. An
 * answer of an unexpected shape raises an error instead of giving partial data. The service closes
 * the client only if it obtained it itself.
 */
#include "norvik/data/proxied_bar_service.hpp"

#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::proxied_bar_service {

namespace {

constexpr std::size_t kCandleFields = 6;

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Empty or none, as a truth test reads the answer.
bool empty_answer(const Json& answer) {
    // Zero, false and empty text count as empty alongside null and empty containers, so they yield
    // no rows instead of a type error.
    switch (answer.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::array:
        case Json::value_t::object: return answer.empty();
        case Json::value_t::string: return answer.get_ref<const std::string&>().empty();
        case Json::value_t::boolean: return !answer.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return answer.get<std::int64_t>() == 0;
        case Json::value_t::number_float: return answer.get<double>() == 0.0;
        default: return false;
    }
}

// The caller must rule out an empty answer first, since front() on an empty array is undefined.
// The result refers into the answer, which has to outlive it.
const Json& candles_of(const Json& answer) {
    if (!answer.is_array()) {
        throw TypeError(std::string("intraday answer must be a list, not ") + answer.type_name());
    }
    const Json& first = answer.front();
    if (!first.is_object()) {
        throw TypeError(std::string("first element of the intraday answer must be an object, not ") +
                        first.type_name());
    }
    const auto it = first.find("candles");
    if (it == first.end()) throw KeyError("'candles'");
    return *it;
}

}  // namespace

ProxiedBarService::ProxiedBarService(std::shared_ptr<client::TradingClient> client,
                                     client::TradingClientOptions client_kwargs, ClientFactory factory,
                                     std::shared_ptr<core::Clock> clock)
    : owns_client_(client == nullptr), clock_(clock ? std::move(clock) : core::default_clock()) {
    // A client handed in wins: the options and the factory are then ignored, and close() leaves it
    // open for its owner.
    if (client) {
        client_ = std::move(client);
        return;
    }
    client_ = factory ? factory(client_kwargs) : client::TradingClient::from_env(client_kwargs);
    if (!client_) throw RuntimeError("the client factory returned no client");
}

void ProxiedBarService::close() {
    if (owns_client_) client_->close();
}

Json ProxiedBarService::get_historical(const std::string& symbol, const std::optional<std::string>& start_date,
                                       const std::optional<std::string>& end_date, const std::string& interval) {
    if (interval == "1d") {
        Json answer = client_->get_historical(symbol, start_date, end_date, interval);
        Json result = Json::object();
        result["symbol"] = symbol;
        result["data"] = std::move(answer);
        return result;
    }

    const std::string start = present(start_date) ? *start_date : kDefaultIntradayStart;
    // The default end is the UTC date, which can differ from the local one: at 02:00 on the 10th
    // in a +05:00 zone it is the 9th.
    const std::string end =
        present(end_date) ? *end_date : clock_->now().to_utc().date().isoformat();
    const Json answer = client_->get_historical_intraday(symbol, start, end, interval);

    Json rows = Json::array();
    if (!empty_answer(answer)) {
        const Json& candles = candles_of(answer);
        if (!candles.is_array()) {
            throw TypeError(std::string("candles must be a list, not ") + candles.type_name());
        }
        for (const Json& candle : candles) {
            if (!candle.is_array()) {
                throw TypeError(std::string("a candle must be a list of six values, not ") + candle.type_name());
            }
            // Both size checks come before the indexing below, because reading past the end of a
            // const JSON array is undefined. One candle of five or seven values fails the whole
            // call, dropping the rows already built.
            if (candle.size() > kCandleFields) throw ValueError("too many values to unpack (expected 6)");
            if (candle.size() < kCandleFields) {
                throw ValueError("not enough values to unpack (expected 6, got " + std::to_string(candle.size()) +
                                 ")");
            }
            Json row = Json::object();
            row["datetime"] = candle[0];
            row["open"] = candle[1];
            row["high"] = candle[2];
            row["low"] = candle[3];
            row["close"] = candle[4];
            row["volume"] = candle[5];
            rows.push_back(std::move(row));
        }
    }
    Json result = Json::object();
    result["symbol"] = symbol;
    result["data"] = std::move(rows);
    return result;
}

}  // namespace norvik::data::proxied_bar_service
