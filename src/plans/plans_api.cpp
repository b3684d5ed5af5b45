#include "server/route_groups.h"

namespace kovra::plans {

void register_routes(http::Router&) {}

}  // namespace kovra::plans
