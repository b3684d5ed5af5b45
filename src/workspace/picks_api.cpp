#include "server/route_groups.h"

namespace kovra::workspace {

void register_picks_routes(http::Router&) {}

}  // namespace kovra::workspace
