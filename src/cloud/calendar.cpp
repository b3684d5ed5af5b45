#include "cloud/calendar.h"

namespace kovra::cloud {

bool refresh_now() { return false; }

}  // namespace kovra::cloud
