#include "norvik/utils/uid_mint.hpp"

#include <chrono>
#include <cstdio>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/date.h>

#include "norvik/core/clock.hpp"

namespace norvik::utils::uid_mint {
namespace {

std::string random_uuid_text() {
    // One generator per thread: a generator is not safe to share, and each
    // draws from the operating system's random source.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace

std::string generate_order_id() { return random_uuid_text(); }

std::string generate_order_id_with_timestamp() {
    std::int64_t micros = core::default_clock()->now().unix_micros();
    auto tp = date::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros));
    auto seconds = date::floor<std::chrono::seconds>(tp);
    auto day = date::floor<date::days>(seconds);
    date::year_month_day ymd(day);
    date::hh_mm_ss<std::chrono::seconds> hms(seconds - day);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return std::string(stamp) + "-" + random_uuid_text().substr(0, 8);
}

}  // namespace norvik::utils::uid_mint
