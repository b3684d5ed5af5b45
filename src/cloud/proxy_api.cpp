// The forwarder route groups. The market-data routes answered locally are registered by the
// account module; the watchlist routes under /api/trade win over the forwarder by specificity.
#include "cloud/proxy.h"
#include "server/route_groups.h"

namespace kovra::cloud {

void register_trade_cloud_llm_forwarders(http::Router& r) {
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/trade/{rest:path}", forward_request);
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/cloud/{rest:path}", forward_request);
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/llm/{rest:path}", forward_request);
}

void register_auth_payment_cohort_forwarders(http::Router& r) {
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/auth/{rest:path}", forward_request);
  r.add({"GET", "POST"}, "/api/payment/{rest:path}", forward_request);
  r.add({"GET", "POST", "PUT", "DELETE"}, "/api/cohort/{rest:path}", forward_request);
}

}  // namespace kovra::cloud
