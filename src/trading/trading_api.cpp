#include "server/route_groups.h"

namespace kovra::trading {

void register_live_routes(http::Router&) {}
void register_sim_routes(http::Router&) {}

}  // namespace kovra::trading
