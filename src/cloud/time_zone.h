// Local time of the exchanges' zones from the IANA database of the machine (TZif files under
// $TZDIR or /usr/share/zoneinfo), because the standard library of our compiler has no zone
// database. Each zone is read once and kept; any thread may call.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <string_view>

namespace kovra::cloud {

// Local wall-clock time of `zone` (e.g. "America/New_York") at instant `t`. Throws
// std::runtime_error when the zone cannot be read.
std::chrono::local_seconds zone_local_time(std::string_view zone, clock::SysTime t);

}  // namespace kovra::cloud
