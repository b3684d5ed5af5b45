#include "server/route_groups.h"

namespace kovra::agent {

void register_session_routes(http::Router&) {}

}  // namespace kovra::agent
