#include "server/route_groups.h"

namespace kovra::integrations {

void register_routes(http::Router&) {}

}  // namespace kovra::integrations

#include "server/start_hooks.h"

namespace kovra::integrations {
void autostart_all() {}
}  // namespace kovra::integrations
