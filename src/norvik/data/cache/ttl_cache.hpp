#pragma once
// The TTL cache under the package path the market-data gateways import it
// from: norvik::data::cache::ttl_cache names the very same namespace, class and
// library as norvik::data::ttl_cache.

#include "norvik/data/ttl_cache.hpp"

namespace norvik::data::cache {
namespace ttl_cache = ::norvik::data::ttl_cache;
}  // namespace norvik::data::cache
