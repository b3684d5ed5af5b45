#include "server/route_groups.h"

namespace kovra::cloud {

void register_market_data_routes(http::Router&) {}
void register_trade_cloud_llm_forwarders(http::Router&) {}
void register_auth_payment_cohort_forwarders(http::Router&) {}

}  // namespace kovra::cloud
