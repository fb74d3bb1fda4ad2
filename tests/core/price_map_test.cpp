// The price map is a value type of the core library: this program links
// norvik_core alone, and the data-service name is the very same type.
#include "norvik/core/price_map.hpp"

#include <type_traits>

#include <gtest/gtest.h>

#include "norvik/data/data_service.hpp"

namespace norvik::core {
namespace {

static_assert(std::is_same_v<data::data_service::PriceMap, PriceMap>,
              "code written against the data-service name must keep compiling");

TEST(PriceMap, WorksWithTheCoreLibraryAloneUnderEitherName) {
    data::data_service::PriceMap quoted{{"OGDC", 101.25}, {"HBL", 99.5}};
    PriceMap held;
    held.set("HBL", 99.5);
    held.set("OGDC", 100.0);
    held.set("OGDC", 101.25);
    EXPECT_EQ(quoted, held);
    EXPECT_EQ(held.begin()->first, "HBL");
    EXPECT_EQ(held.get("OGDC"), 101.25);
}

}  // namespace
}  // namespace norvik::core
