#include "server/route_groups.h"
#include "support/in_process.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kovra::settings {
namespace {

class SettingsApi : public test::InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    register_routes(router_);
  }
};

// Each update reads, merges and writes the whole file: updates that overlap must not undo
// each other's keys.
TEST_F(SettingsApi, ConcurrentUpdatesOfDifferentKeysAllSurvive) {
  constexpr int kClients = 6, kUpdates = 15;
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([this, c] {
      for (int n = 1; n <= kUpdates; ++n) {
        Json body = {{"trade", {{"client" + std::to_string(c), n}}}};
        ASSERT_EQ(dispatch("POST", "/api/local/settings", body.dump(), "").status, 200);
      }
    });
  clients.clear();
  Json trade = dispatch("GET", "/api/local/settings", "", "").body["data"]["trade"];
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(trade["client" + std::to_string(c)], kUpdates) << trade;
}

}  // namespace
}  // namespace kovra::settings
