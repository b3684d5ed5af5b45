#include "server/route_groups.h"

namespace kovra::settings {

void register_routes(http::Router&) {}

}  // namespace kovra::settings
