// Trading calendars of the markets (placeholder until the calendar module lands).
#pragma once

namespace kovra::cloud {

// Loads the calendars from the cloud (or the cache); false when none could be loaded.
bool refresh_now();

}  // namespace kovra::cloud
