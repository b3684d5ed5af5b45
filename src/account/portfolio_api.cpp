#include "server/route_groups.h"

namespace kovra::account {

void register_portfolio_routes(http::Router&) {}

}  // namespace kovra::account
