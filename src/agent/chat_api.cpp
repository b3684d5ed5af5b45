#include "server/route_groups.h"

namespace kovra::agent {

void register_chat_routes(http::Router&) {}

}  // namespace kovra::agent

#include "server/start_hooks.h"

namespace kovra::agent {
// The chat endpoint is not built yet; keep the gateway for when it is.
void init_agent(const std::string&) {}
}  // namespace kovra::agent
