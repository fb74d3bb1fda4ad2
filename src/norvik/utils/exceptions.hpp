#pragma once
// norvik.utils.exceptions: the package's error hierarchy under its module
// path. The classes live in norvik/core/errors.hpp (namespace norvik); this
// header re-exports them unchanged, so `norvik::ValueError` and the rest are
// the same types whichever header names them.

#include "norvik/core/errors.hpp"
