#include "server/route_groups.h"

namespace kovra::account {

void register_portfolio_routes(http::Router&) {}

}  // namespace kovra::account

#include "server/start_hooks.h"

namespace kovra::account {
void start_ibkr_sync() {}
}  // namespace kovra::account
