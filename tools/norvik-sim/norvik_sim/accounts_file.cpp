/*
 * Turns a parsed JSON list into account options, one entry at a time, and throws a ValueError at
 * the first entry that breaks a rule, so a caller gets the whole list or nothing. Keys may come in
 * any order, which is why the required ones are checked after an entry has been read to its end.
 */
#include "norvik_sim/accounts_file.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

using core::json::Json;

std::vector<AccountOptions> parse_accounts(const Json& list, double default_cash) {
    if (!list.is_array()) throw ValueError("the accounts file must hold a JSON list of accounts");
    std::vector<AccountOptions> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& entry = list[i];
        // Messages count entries from 1, so list index 0 is "account entry 1".
        const std::string where = "account entry " + std::to_string(i + 1);
        if (!entry.is_object()) throw ValueError(where + " is not a JSON object");
        // Set before the keys are read, so an entry without "initial_cash" keeps the default.
        AccountOptions account{.initial_cash = default_cash};
        for (const auto& [key, value] : entry.items()) {
            // key and value by name: clang 14 takes no structured binding as a capture.
            const auto text = [&, &key = key, &value = value]() -> std::string {
                if (!value.is_string()) throw ValueError(where + ": \"" + key + "\" must be text");
                return value.get<std::string>();
            };
            if (key == "account_id") {
                account.account_id = text();
            } else if (key == "token") {
                account.token = text();
            } else if (key == "user_id") {
                account.user_id = text();
            } else if (key == "api_key") {
                account.api_key = text();
            } else if (key == "secret_key") {
                account.secret_key = text();
            } else if (key == "initial_cash") {
                // The type is tested first, since reading text as a double would throw a JSON
                // error instead of this message. Zero is accepted.
                if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0.0) {
                    throw ValueError(where + ": \"initial_cash\" must be a number of at least 0");
                }
                account.initial_cash = value.get<double>();
            } else {
                // Refused rather than skipped: a misspelt "initial_cash" would otherwise quietly
                // leave the default in place.
                throw ValueError(where + " has an unknown key \"" + key + "\"");
            }
        }
        // An empty text counts as missing. The id is checked before the token so that the next
        // message can name the account.
        if (account.account_id.empty()) throw ValueError(where + " has no \"account_id\"");
        if (account.token.empty()) throw ValueError(where + " (" + account.account_id + ") has no \"token\"");
        out.push_back(std::move(account));
    }
    return out;
}

}  // namespace norvik::sim
