#include "server/route_groups.h"

namespace kovra::archivist {

void register_routes(http::Router&) {}

}  // namespace kovra::archivist

#include "server/start_hooks.h"

namespace kovra::archivist {
void start_backfill_daemon(const std::string&) {}
}  // namespace kovra::archivist
