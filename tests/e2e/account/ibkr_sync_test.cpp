// The IBKR mirror of the real binary against the gateway stand-in: the server is pointed at a
// free port (and a closed one before it) with a short interval, so nothing here waits the real
// five seconds or touches the real gateway ports.
#include "account/ibkr_status.h"
#include "account/tws_wire.h"
#include "core/files.h"
#include "core/text.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// Sync interval handed to the server through the environment; the still-connected wait and the
// reconnect time limit are both multiples of it.
constexpr int kIntervalMs = 300;

class Gateway {
 public:
  // Starts the stub gateway binary on `port`, recording what it receives into `record` one JSON
  // object per line, with the test's mode flags appended. The constructor then waits for the port
  // to open; a timeout adds a test failure but does not stop the test.
  Gateway(int port, std::vector<std::string> args, const fs::path& record) {
    std::vector<std::string> argv = {KOVRA_IB_STUB_BIN, "--port", std::to_string(port), "--record", record.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{});
    EXPECT_TRUE(wait_for_port(port, 10000));
  }
  void kill() { process_->kill(); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

class IbkrSync : public ::testing::Test {
 protected:
  // Starts the stand-in (unless `args` is nullopt) and a server that probes a closed port first.
  void start(std::optional<std::vector<std::string>> args, int connect_timeout_ms = 2000) {
    if (args) gateway_ = std::make_unique<Gateway>(gateway_port_, *args, record_path());
    ServerOptions options;
    options.extra_args = {"--no-agent"};
    // The closed port is listed first, so each connect attempt meets a refusing port before it
    // reaches the gateway, and both ports appear in the no-port message the tests match.
    options.env = {{"KOVRA_IBKR_PORTS", std::to_string(closed_port_) + "," + std::to_string(gateway_port_)},
                   {"KOVRA_IBKR_INTERVAL_MS", std::to_string(kIntervalMs)},
                   {"KOVRA_IBKR_CONNECT_TIMEOUT_MS", std::to_string(connect_timeout_ms)}};
    server_ = std::make_unique<Server>(options);
  }

  // The record file lives in the test's own temp dir rather than the server's data root, so a
  // gateway restarted later in a test writes to the same path.
  fs::path record_path() const { return records_.path() / "gateway.jsonl"; }
  fs::path status_path() const { return server_->data_root() / "_accounts" / "ibkr" / "ibkr_status.json"; }
  Json status() const { return account::load_ibkr_status(status_path()); }

  // Polls the status file until `pred` holds; the last status read either way.
  Json wait_status(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 15s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    Json s;
    while (std::chrono::steady_clock::now() < until) {
      s = status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status never matched; last: " << s.dump();
    return s;
  }
  // A missing "connected" key counts as not connected.
  static bool connected(const Json& s) { return s.value("connected", false); }
  static std::function<bool(const Json&)> says(const std::string& message) {
    // Here a missing "connected" key counts as true, so a status file not yet written never
    // matches; the message must match exactly.
    return [message](const Json& s) { return !s.value("connected", true) && s.value("message", "") == message; };
  }

  std::vector<Json> recorded() const {
    std::vector<Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  TempDir records_;
  // Both ports come from free_port; closed_port_ simply never has anything listening on it.
  int closed_port_ = free_port();
  int gateway_port_ = free_port();
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Server> server_;
};

// Returns null when no position has the code, so the checks that follow compare against null
// fields instead of crashing.
Json position_of(const Json& status, const std::string& code) {
  for (const Json& p : status["positions"]) {
    if (p["stock_code"] == code) return p;
  }
  return nullptr;
}

TEST_F(IbkrSync, ConnectedSnapshotConvertsEveryPositionKindAndSendsNoWriteMessage) {
  start(std::vector<std::string>{});
  Json s = wait_status(connected);
  EXPECT_EQ(s["message"], "IB Gateway 已连接");
  EXPECT_EQ(s["asset"], (Json{{"total_asset", 125000.5}, {"cash", 28000.0}, {"market_value", 95000.5},
                              {"frozen_cash", 0.0}, {"currency", "USD"}}));
  std::vector<std::string> codes;
  for (const Json& p : s["positions"]) codes.push_back(p["stock_code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"AAPL.US", "00700.HK", "TSLA.US", "SPY.US", "ES.ESM6"}));
  Json short_position = position_of(s, "TSLA.US");
  EXPECT_EQ(short_position["volume"], -10.0);
  EXPECT_EQ(short_position["market_value"], 2500.0);
  EXPECT_EQ(position_of(s, "00700.HK")["currency"], "HKD");
  EXPECT_EQ(s["quotes"]["AAPL.US"]["lastPrice"], 190.5);
  EXPECT_FALSE(s["quotes"].contains("EUR.USD"));

  EXPECT_NE(server_->output().find("[IBKR] 已连接 " + std::to_string(gateway_port_) + " IB Gateway"), std::string::npos);
  EXPECT_NE(server_->output().find("[IBKR] 同步线程已启动, 写 "), std::string::npos);

  // Still connected a few ticks later, on the same session.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
  EXPECT_TRUE(status()["connected"]);

  std::vector<Json> sent = recorded();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["handshake"], "v100..176");
  int sessions = 0;
  for (const Json& m : sent) {
    if (!m.contains("id")) continue;
    // No recorded request may carry an id that is_write_request_id treats as a write.
    EXPECT_FALSE(account::tws::is_write_request_id(m["id"])) << m.dump();
    // Messages with id 71 are what this test counts as sessions; exactly one across several
    // intervals shows the connection is kept, not reopened on each tick.
    if (m["id"] == 71) {
      ++sessions;
      EXPECT_EQ(m["fields"][2], "95");
    }
  }
  EXPECT_EQ(sessions, 1);
}

TEST_F(IbkrSync, PlainPositionsWhenThePortfolioIsEmpty) {
  start(std::vector<std::string>{"--portfolio-empty"});
  Json s = wait_status(connected);
  // With an empty portfolio the five positions still arrive, but with zero current price and
  // profit and no quotes at all.
  ASSERT_EQ(s["positions"].size(), 5u) << s.dump();
  Json apple = position_of(s, "AAPL.US");
  EXPECT_EQ(apple["cost_price"], 150.0);
  EXPECT_EQ(apple["current_price"], 0.0);
  EXPECT_EQ(apple["profit"], 0.0);
  EXPECT_EQ(s["quotes"], Json::object());
}

TEST_F(IbkrSync, LostLinkAtConnectIsReported) {
  start(std::vector<std::string>{"--mode", "lost"});
  Json s = wait_status(says("IB Gateway 和盈透服务器的连接中断了, 会自动恢复"));
  EXPECT_TRUE(s["asset"].is_null());
  EXPECT_EQ(s["positions"], Json::array());
}

TEST_F(IbkrSync, GatewayKilledMidSessionThenRestarted) {
  start(std::vector<std::string>{});
  wait_status(connected);
  // The process is killed before its handle is dropped. The server must first report the broken
  // link and then, with nothing on either port, the no-port message.
  gateway_->kill();
  gateway_.reset();
  Json down = wait_status([](const Json& s) { return !s.value("connected", true); });
  EXPECT_EQ(down["message"], "IB Gateway 连接断了, 正在重连");
  wait_status(says("本机没有 IB Gateway / TWS 端口 (" + std::to_string(closed_port_) + "/" +
                   std::to_string(gateway_port_) + ")"));

  gateway_ = std::make_unique<Gateway>(gateway_port_, std::vector<std::string>{}, record_path());
  // The clock starts only after the new gateway's port is open, because the Gateway constructor
  // waits for it.
  auto restarted = std::chrono::steady_clock::now();
  wait_status(connected);
  // Back within two intervals (plus the time a loaded machine needs to connect).
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(2 * kIntervalMs + 1500));
}

TEST_F(IbkrSync, SilentGatewayTimesOutAndTheServerStaysResponsive) {
  // A 500 connect timeout lets the silent mode time out well inside wait_status's limit.
  start(std::vector<std::string>{"--mode", "silent"}, 500);
  wait_status(says("IB Gateway 已打开, 但账户同步超时"));
  // Any answer without a client error shows that a sync stuck on the silent gateway does not block
  // HTTP requests.
  EXPECT_EQ(server_->get("/api/local/portfolio/nothing-here").error, http::ClientError::none);
}

TEST_F(IbkrSync, SessionNeverStartedAsksForAccept) {
  start(std::vector<std::string>{"--mode", "no-session"}, 500);
  wait_status(says("127.0.0.1:" + std::to_string(gateway_port_) + " 连上但会话失败, 看 Gateway 是否要点 Accept"));
}

TEST_F(IbkrSync, MalformedOrOversizedMessageDropsTheConnection) {
  for (const char* mode : {"oversize", "malformed"}) {
    SCOPED_TRACE(mode);
    start(std::vector<std::string>{"--mode", mode});
    // The next mode reuses the same ports and record file, so both processes are stopped at the
    // end of each pass.
    Json s = wait_status([](const Json& s) {
      return !s.value("connected", true) && text::starts_with(s.value("message", ""), "IB Gateway ");
    });
    EXPECT_TRUE(text::contains(s.value("message", ""), mode == std::string("oversize") ? "过长" : "字段不足"))
        << s.dump();
    server_.reset();
    gateway_.reset();
  }
}

TEST_F(IbkrSync, NoGatewayAtAll) {
  // Nullopt starts no gateway, so nothing listens on either port.
  start(std::nullopt);
  Json s = wait_status(says("本机没有 IB Gateway / TWS 端口 (" + std::to_string(closed_port_) + "/" +
                            std::to_string(gateway_port_) + ")"));
  EXPECT_TRUE(s["asset"].is_null());
}

}  // namespace
}  // namespace kovra::test
