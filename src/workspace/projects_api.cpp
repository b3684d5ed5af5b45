#include "server/route_groups.h"

namespace kovra::workspace {

void register_projects_routes(http::Router&) {}

}  // namespace kovra::workspace
