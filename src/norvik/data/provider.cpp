#include "norvik/data/provider.hpp"

namespace norvik::data::provider {

// Defined here so the interface's type information lives in this module.
BaseDataProvider::~BaseDataProvider() = default;

}  // namespace norvik::data::provider
