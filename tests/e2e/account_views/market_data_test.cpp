// Local market-data answers and the portfolio overview of the real binary, with an IBKR status
// file written into its data root and the cloud stand-in recording what the list calls sent.
#include "support/harness.h"

#include "core/clock.h"
#include "core/files.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

// server_ and stub_ are static and shared by every test in the fixture, so each test writes the
// status and watchlist files it needs itself.
class AccountViewsE2e : public ServerOnStub<AccountViewsE2e> {
 public:
  // the test lays the status file down itself: no mirror tick may overwrite it
  static std::map<std::string, std::string> server_env() { return {{"KOVRA_IBKR_PORTS", "off"}}; }

 protected:
  void SetUp() override {
    ServerOnStub::SetUp();
    // Deleting the status file in each SetUp keeps one test's mirror data out of the next; a test
    // that never calls write_status sees no file.
    fs::remove(status_path());
  }
  static fs::path status_path() { return server_->data_root() / "_accounts" / "ibkr" / "ibkr_status.json"; }
  static void write_status(bool connected) {
    Json s = Json::object();
    s["connected"] = connected;
    s["message"] = connected ? "IB Gateway 已连接" : "本机没有 IB Gateway / TWS 端口 (4001/4002/7496/7497)";
    s["update_time"] = clock::now_iso();
    s["asset"] = connected ? Json{{"total_asset", 123456.0}, {"cash", 23456.0}, {"market_value", 100000.0},
                                  {"frozen_cash", 0.0}, {"currency", "USD"}}
                           : Json(nullptr);
    // These two codes are the holdings that the list-call test expects to see as position_codes.
    s["positions"] = connected ? Json::array({Json{{"stock_code", "00700.HK"}, {"volume", 200}, {"market_value", 77040.0}},
                                              Json{{"stock_code", "AAPL.US"}, {"volume", 10}, {"market_value", 1900.0}}})
                               : Json::array();
    // The quote for 00700.HK pairs 385.2 with a last close of 381.2, which the change checks below
    // depend on.
    s["quotes"] = Json{{"00700.HK", {{"lastPrice", 385.2}, {"lastClose", 381.2}, {"open", 0}, {"high", 0}, {"low", 0},
                                     {"volume", 0}, {"amount", 0}}},
                       {"AAPL.US", {{"lastPrice", 190.0}, {"lastClose", 190.0}}}};
    s["orders"] = Json::array();
    s["trades"] = Json::array();
    fs::create_directories(status_path().parent_path());
    ASSERT_TRUE(write_text_file(status_path(), s.dump(2)).ok());
  }
  static void write_watchlist(const std::string& user, const std::string& content) {
    // Path under the data root for user `user`'s live-mode watchlist; each test passes the same
    // name to token_for so its requests resolve to this file.
    fs::path p = server_->data_root() / "users" / user / "live" / "data" / "watchlist.json";
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_text_file(p, content).ok());
  }
  // Returns the first request the cloud stub saw on `path`, or null when none reached it.
  static Json recorded(const std::string& path) {
    for (const auto& r : stub_->requests())
      if (json_string(r, "path") == path) return r;
    return nullptr;
  }
};

TEST_F(AccountViewsE2e, QuotesAreAnsweredFromTheMirror) {
  write_status(true);
  // The short code "700" is expected back in normalised form as 00700.HK.
  HttpResult r = server_->get("/api/trade/realtime-quote?stock_code=700", token_for("q"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["data"]["stock_code"], "00700.HK");
  // 385.2 against 381.2 is a rise of 4 / 381.2 ≈ 0.010493, which shows here rounded to 1.05
  // percent.
  EXPECT_EQ(j["data"]["change_pct"], 1.05);
  EXPECT_EQ(j["data"]["open"], nullptr);
  // The word in the summary follows the price_source the server picked, so the test reads it back
  // rather than fixing one.
  const std::string word = j["data"]["price_source"] == "realtime" ? "现价" : "收盘";
  EXPECT_EQ(j["summary"], "00700.HK " + word + "385.2 +1.05%");
  EXPECT_EQ(server_->get("/api/trade/realtime-quote/AAPL.US").json()["summary"].get<std::string>().substr(0, 8), "AAPL.US ");
  // AAPL.US has lastPrice equal to lastClose (190.0), so its change is +0.00%.
  EXPECT_TRUE(json_string(server_->get("/api/trade/realtime-quote/AAPL.US").json(), "summary").ends_with(" +0.00%"));
  Json none = server_->get("/api/trade/realtime-quote?stock_code=MSFT.US").json();
  EXPECT_EQ(none["data"], nullptr);
  EXPECT_EQ(none["msg"], "暂无该股实时行情 (不在 IBKR 持仓报价圈). 请看日 K 收盘价.");

  // The codes list holds a short code, a space-padded code and empty items; the expected data keys
  // show the padding trimmed and the empty items dropped.
  Json many = server_->get("/api/trade/realtime-quotes?codes=700,%20MSFT.US,,").json();
  EXPECT_EQ(many["data"]["00700.HK"]["price"], 385.2);
  EXPECT_EQ(many["data"]["MSFT.US"], nullptr);
  EXPECT_EQ(many["snapshot_stale"], false);
  EXPECT_EQ(server_->get("/api/trade/realtime-quotes?codes=%20").json()["msg"], "codes 不能为空 (CSV 格式)");
  // A blank value and a value made only of separators are rejected with two different messages.
  EXPECT_EQ(server_->get("/api/trade/realtime-quotes?codes=,%20,").json()["msg"], "codes 解析为空");
  EXPECT_EQ(server_->get("/api/trade/anomaly-distance").status, 503);
  EXPECT_TRUE(stub_->requests().empty()) << "nothing of this reached the cloud";

  // The account view needs a token; the same request with one answers from the mirror.
  EXPECT_EQ(server_->get("/api/trade/ibkr-account").status, 401);
  Json account = server_->get("/api/trade/ibkr-account", token_for("q")).json()["data"];
  EXPECT_EQ(account["connected"], true);
  EXPECT_EQ(account["asset"]["total_asset"], 123456.0);
}

TEST_F(AccountViewsE2e, ListCallsCarryHoldingsAndWatchlistAndHeldPricesAreOverlaid) {
  write_status(true);
  write_watchlist("lists", R"({"items": [
    {"stock_code": "MSFT.US", "stock_name": "微软 公司"},
    {"stock_code": "09988.HK", "stock_name": "阿里,巴巴"},
    {"stock_code": "TSLA.US", "stock_name": "特斯拉", "is_active": false}]})");
  const std::string token = token_for("lists");
  for (const char* name : {"indicators", "stock-data", "news", "available-stocks"}) {
    SCOPED_TRACE(name);
    stub_->reset();
    HttpResult r = server_->get(std::string("/api/trade/") + name + "?period=1d", token);
    ASSERT_EQ(r.status, 200) << r.body;
    Json sent = recorded(std::string("/api/trade/") + name);
    // Holdings come from the status file. Watchlist codes exclude the inactive TSLA.US and come
    // out in a different order from the file, and the entry whose name contains a comma is absent
    // from watchlist_names.
    EXPECT_EQ(sent["query"],
              "period=1d&position_codes=00700.HK,AAPL.US&watchlist_codes=09988.HK,MSFT.US&watchlist_names=MSFT.US%3D%E5%BE%AE%E8%BD%AF+%E5%85%AC%E5%8F%B8");
  }
  Json items = server_->get("/api/trade/indicators", token).json()["data"];
  for (const auto& item : items) {
    if (item["stock_code"] == "00700.HK") {
      EXPECT_EQ(item["price"], 385.2);
      // The overlay on list items carries the same change as a fraction (0.010493), not as a
      // percentage.
      EXPECT_EQ(item["change_pct"], 0.010493);
    } else if (item["stock_code"] == "MSFT.US") {
      EXPECT_FALSE(item.contains("price"));
      // MSFT.US is watched but not held, so it gets no overlaid price.
      EXPECT_EQ(item["price_source"], "prev_close");
    }
  }

  // a disconnected mirror adds no holdings
  write_status(false);
  stub_->reset();
  server_->get("/api/trade/news", token);
  EXPECT_EQ(recorded("/api/trade/news")["query"], "watchlist_codes=09988.HK,MSFT.US&watchlist_names=MSFT.US%3D%E5%BE%AE%E8%BD%AF+%E5%85%AC%E5%8F%B8");
}

TEST_F(AccountViewsE2e, ADamagedWatchlistStopsOnlyTheListCalls) {
  write_watchlist("broken", "{not json");
  const std::string token = token_for("broken");
  HttpResult r = server_->get("/api/trade/indicators", token);
  EXPECT_EQ(r.status, 500);
  // A null recording shows the list call was refused before it was forwarded; risk-config, which
  // needs no watchlist, still answers 200.
  EXPECT_EQ(r.json()["msg"], "自选股读取失败, 文件损坏, 拒绝注入空 watchlist_codes");
  EXPECT_EQ(recorded("/api/trade/indicators"), nullptr);
  EXPECT_EQ(server_->get("/api/trade/risk-config", token).status, 200);
}

TEST_F(AccountViewsE2e, OverviewCarriesTheMarketMood) {
  write_status(true);
  HttpResult r = server_->get("/api/local/portfolio/overview?include_positions=0", token_for("mood"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["data"]["positions"], nullptr);
  // include_positions=0 omits the list but still counts the two held positions.
  EXPECT_EQ(j["data"]["positions_count"], 2);
  EXPECT_EQ(j["data"]["market_mood"]["level"], "normal");
  // The total asset of 123456.0 appears as 12.3万, that is, in units of ten thousand.
  EXPECT_EQ(j["summary"], "总资产 12.3万 / 持仓 2 只 / VIX 17.4 中性");
}

}  // namespace
}  // namespace kovra::test
