/*
 * Tests the IB status file: how the reader tells a missing file from a damaged one, marks a
 * snapshot stale past ninety seconds, and leaves times it cannot judge alone. Also covered are
 * status_time's format, the writer's rename retries with growing waits, the written layout, and
 * two asset predicates. Each test can freeze the business clock with freeze_at; TearDown restores
 * it so a frozen time never leaks into later tests.
 */
#include "account/ibkr_status.h"

#include "core/files.h"
#include "core/fs.h"
#include "support/harness.h"

#include "support/faulty_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kovra::account {
namespace {

using namespace std::chrono_literals;

class IbkrStatusFile : public ::testing::Test {
 protected:
  void TearDown() override { clock::set_now_source({}); }
  void write(const std::string& text) { ASSERT_TRUE(write_text_file(path_, text).ok()); }
  void freeze_at(const char* iso) {
    clock::SysTime t;
    ASSERT_TRUE(clock::parse_iso(iso, t));
    // The instant is captured by value, so every clock::now() returns it.
    clock::set_now_source([t] { return t; });
  }

  test::TempDir dir_;
  fs::path path_ = dir_.path() / "ibkr_status.json";
};

// A full connected status whose only variable is the time, which later shows whether a write
// landed.
Json connected_snapshot(const std::string& time) {
  return Json{{"connected", true},
              {"message", kConnectedMessage},
              {"update_time", time},
              {"asset", {{"total_asset", 100.0}, {"cash", 40.0}, {"market_value", 60.0}, {"frozen_cash", 0.0}, {"currency", "USD"}}},
              {"positions", Json::array({{{"stock_code", "AAPL.US"}, {"volume", 3.0}}})},
              {"quotes", {{"AAPL.US", {{"lastPrice", 20.0}}}}},
              {"orders", Json::array()},
              {"trades", Json::array()}};
}

TEST_F(IbkrStatusFile, MissingAndDamagedAreToldApart) {
  EXPECT_EQ(load_ibkr_status(path_), (Json{{"connected", false}, {"message", "IB 同步未启动"}}));
  // A truncated object, an empty file and a JSON array all count as damaged, not missing.
  for (const char* text : {"{\"connected\": tr", "", "[1, 2]"}) {
    write(text);
    EXPECT_EQ(load_ibkr_status(path_), (Json{{"connected", false}, {"message", "IB 状态文件读失败"}})) << text;
  }
}

// Written at 10:00:00.25+08:00: at 10:01:29+08:00 the age is 88.75 s, so the status comes back
// unchanged. At 02:01:31Z, the same as 10:01:31+08:00, the age is 90.75 s. The stale result keeps
// asset, positions and quotes but turns connected off.
TEST_F(IbkrStatusFile, StaleAfterNinetySecondsKeepsTheSnapshot) {
  const std::string written = "2026-05-18T10:00:00.250000+08:00";
  write(dump_json(connected_snapshot(written), 2));

  freeze_at("2026-05-18T10:01:29+08:00");  // 89 s
  Json fresh = load_ibkr_status(path_);
  EXPECT_EQ(fresh, connected_snapshot(written));

  freeze_at("2026-05-18T02:01:31Z");  // 91 s, the same instant written in UTC
  Json stale = load_ibkr_status(path_);
  EXPECT_FALSE(stale["connected"]);
  EXPECT_TRUE(stale["stale"]);
  EXPECT_EQ(stale["snapshot_time"], written);
  EXPECT_EQ(stale["message"], "IB 同步已停止 (展示快照)");
  EXPECT_EQ(stale["positions"], connected_snapshot(written)["positions"]);
  EXPECT_EQ(stale["asset"], connected_snapshot(written)["asset"]);
  EXPECT_EQ(stale["quotes"], connected_snapshot(written)["quotes"]);
}

// Even with the clock a year ahead, times without an offset, with a space, or not times at all are
// never judged stale.
TEST_F(IbkrStatusFile, TimeWithoutOffsetOrUnparsableIsLeftAlone) {
  freeze_at("2027-01-01T00:00:00+08:00");
  for (const char* time : {"2026-05-18T10:00:00", "2026-05-18 10:00:00", "yesterday", ""}) {
    write(dump_json(connected_snapshot(time), 2));
    EXPECT_EQ(load_ibkr_status(path_), connected_snapshot(time)) << time;
  }
}

TEST(IbkrStatusTime, BeijingTimeWithMicrosecondsAndOffset) {
  clock::SysTime t;
  ASSERT_TRUE(clock::parse_iso("2026-05-18T23:59:59Z", t));
  // Adding 1234 µs and shifting to +08:00 rolls the date over, with six fractional digits.
  EXPECT_EQ(status_time(t + 1234us), "2026-05-19T07:59:59.001234+08:00");
}

// Refuses the first `refusals` renames the way a reader holding the file on Windows does.
class LockedRenames : public test::ForwardingFileSystem {
 public:
  explicit LockedRenames(int refusals, int err = EACCES) : refusals_(refusals), errno_(err) {}
  Status rename_replace(const fs::path& a, const fs::path& b) override {
    if (refusals_ > 0) {
      --refusals_;
      // The refusal is an io error built from the text of errno_.
      return Error::io("rename", std::strerror(errno_));
    }
    // Once the refusals are used up, renames reach the real filesystem.
    return real().rename_replace(a, b);
  }

 private:
  int refusals_;
  int errno_;
};

TEST_F(IbkrStatusFile, WriteRetriesARenameRefusedByAReader) {
  write(dump_json(connected_snapshot("old"), 2));
  struct Case {
    int refusals;
    int err;
    bool written;
    std::vector<int> waits_ms;
  };
  // Each retry waits 200 ms longer than the last. Five refusals succeed after waits of 200 to 1000
  // ms. Six refusals exhaust the retries after a 1200 ms wait, so the file keeps "old". EPERM is
  // retried like EACCES; ENOSPC fails at once with no wait.
  const Case cases[] = {
      {0, EACCES, true, {}},
      {5, EACCES, true, {200, 400, 600, 800, 1000}},
      {6, EACCES, false, {200, 400, 600, 800, 1000, 1200}},
      {1, EPERM, true, {200}},
      {1, ENOSPC, false, {}},  // not a reader's lock: no retry
  };
  for (const Case& c : cases) {
    LockedRenames locked(c.refusals, c.err);
    ScopedFileSystem installed(locked);
    std::vector<int> waits;
    bool ok = write_ibkr_status(path_, connected_snapshot("new"),
                                [&](std::chrono::milliseconds d) { waits.push_back(int(d.count())); });
    EXPECT_EQ(ok, c.written) << c.refusals;
    EXPECT_EQ(waits, c.waits_ms) << c.refusals;
    EXPECT_EQ(load_ibkr_status(path_)["update_time"], c.written ? "new" : "old") << c.refusals;
    EXPECT_FALSE(fs::exists(path_.string() + ".tmp")) << "a refused write leaves no temporary";
    // The file is reset to "old" so every case starts from the same content.
    write(dump_json(connected_snapshot("old"), 2));
  }
}

// The file is written with two-space indentation and Chinese kept as text rather than escapes. A
// disconnected status carries every key in this order, with a null asset.
TEST_F(IbkrStatusFile, WrittenFileIsIndentedWithChineseUnescaped) {
  ASSERT_TRUE(write_ibkr_status(path_, disconnected_status("IB Gateway 连接断了, 正在重连", clock::now())));
  std::string text = *read_file(path_);
  EXPECT_NE(text.find("\n  \"message\": \"IB Gateway 连接断了, 正在重连\""), std::string::npos) << text;
  Json back = load_ibkr_status(path_);
  std::vector<std::string> keys;
  for (auto& [k, v] : back.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "message", "update_time", "asset", "positions", "quotes",
                                            "orders", "trades"}));
  EXPECT_TRUE(back["asset"].is_null());
}

// cash_unavailable holds for a funded asset with zero cash and zero frozen cash while positions
// exist. It fails with no positions, a null asset, or frozen cash of 5.
TEST(AssetTests, AllZeroAndCashUnavailable) {
  Json zero = {{"total_asset", 0.0}, {"cash", 0.0}, {"market_value", 0.0}, {"frozen_cash", 0.0}, {"currency", "USD"}};
  Json funded = {{"total_asset", 10.0}, {"cash", 0.0}, {"market_value", 10.0}, {"frozen_cash", 0.0}};
  Json one = Json::array({{{"stock_code", "AAPL.US"}}});
  EXPECT_TRUE(asset_all_zero(nullptr));
  EXPECT_TRUE(asset_all_zero(zero));
  EXPECT_FALSE(asset_all_zero(funded));
  EXPECT_TRUE(cash_unavailable(funded, one));
  EXPECT_FALSE(cash_unavailable(funded, Json::array()));
  EXPECT_FALSE(cash_unavailable(nullptr, one));
  funded["frozen_cash"] = 5.0;
  EXPECT_FALSE(cash_unavailable(funded, one));
}

}  // namespace
}  // namespace kovra::account
