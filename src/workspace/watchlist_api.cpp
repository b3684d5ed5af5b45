#include "server/route_groups.h"

namespace kovra::workspace {

void register_watchlist_routes(http::Router&) {}
void register_sector_watchlist_routes(http::Router&) {}

}  // namespace kovra::workspace
