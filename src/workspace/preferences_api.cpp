#include "server/route_groups.h"

namespace kovra::workspace {

void register_preferences_routes(http::Router&) {}

}  // namespace kovra::workspace
