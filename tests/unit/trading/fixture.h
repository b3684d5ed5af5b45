// In-process fixture for the trading modules: a temporary HOME, a background identity
// (KOVRA_AUTH_TOKEN) for store calls, a router holding the live and sim groups, a settable
// business clock and a small strategy catalogue builder.
#pragma once

#include "server/route_groups.h"
#include "support/in_process.h"

#include <cstdlib>
#include <string>

namespace kovra::test {

class TradingFixture : public InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    ::setenv("KOVRA_AUTH_TOKEN", token_for("u1", "sim").c_str(), 1);
    trading::register_live_routes(router_);
    trading::register_sim_routes(router_);
    set_time("2026-05-15T10:00:00+08:00");  // a Friday
  }

  // `target` may carry a query ("/api/local/live/routes/by-stock?code=00700.HK").
  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = token_for("u1", "sim")) const {
    return dispatch(method, target, body, token);
  }
  Answer post(const std::string& path, const Json& body, const std::string& token = token_for("u1", "sim")) const {
    return send("POST", path, body.dump(), token);
  }

  fs::path data_dir(const std::string& mode = "sim") const {
    return home_.path() / ".kovra-trade-hk" / "users" / "u1" / mode / "data";
  }
  fs::path strategies_dir() const { return home_.path() / ".kovra-trade-hk" / "strategies"; }

  // Installs a strategy; `meta` empty writes no meta.json.
  void add_strategy(const std::string& key, const std::string& meta = "", bool builtin = true) const {
    fs::path dir = builtin ? strategies_dir() / "_builtin" / key : strategies_dir() / key;
    fs::create_directories(dir);
    ASSERT_TRUE(write_text_file(dir / "strategy.py", "# strategy\n").ok());
    if (!meta.empty()) {
      ASSERT_TRUE(write_text_file(dir / "meta.json", meta).ok());
    }
  }

  static void set_time(const std::string& iso) {
    clock::SysTime t;
    ASSERT_TRUE(clock::parse_iso(iso, t));
    clock::set_now_source([t] { return t; });
  }
};

}  // namespace kovra::test
