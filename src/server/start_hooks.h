// Start-up hooks of other subsystems that create_app calls, in order, after the route groups.
// Each may fail; create_app wraps every call and prints one line.
#pragma once

#include "core/background.h"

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
void autostart_all();  // IM bots of the token file's user
}
}  // namespace kovra
