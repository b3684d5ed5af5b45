#include "server/route_groups.h"

namespace kovra::workspace {

void register_stock_files_routes(http::Router&) {}

}  // namespace kovra::workspace
