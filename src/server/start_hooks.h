// Start-up hooks of other subsystems that create_app calls, in order, after the route groups.
// Each may fail; create_app wraps every call and prints one line.
#pragma once

#include "core/background.h"

#include <memory>
#include <string>

namespace kovra {
namespace agent {
void init_agent(const std::string& llm_gateway_url);  // the chat endpoint's model gateway
}
namespace archivist {
// the auto-tagger; the returned thread belongs to the application
BackgroundThread start_backfill_daemon(const std::string& llm_gateway_url);
}
namespace account {
BackgroundThread start_ibkr_sync();  // the IBKR mirror; the application owns the thread
}
namespace integrations {
class FeishuBots;
// The Feishu bot manager, installed for the routes, with the token file's user's bot started
// when it is enabled; `local_base` is this server's own address. The application owns it.
std::shared_ptr<FeishuBots> start_feishu_bots(const std::string& local_base);
}
}  // namespace kovra
