/*
 * Checks the routes store, which keeps one route record per upper-cased stock code in a
 * routes.json under each kind's data directory, together with the state store's loading and
 * breaker reset. Writers go through attach_route, update_custom_params and detach_route, or take
 * lock_routes and pair load_routes_doc_locked with save_routes_doc_locked to write the run-time
 * fields that re-attaching drops. The tests also show how unreadable files are handled: routes
 * read as empty and are copied aside before the next save, and unreadable state comes back with
 * the breaker tripped.
 */
#include "trading/routes_store.h"

#include "fixture.h"

#include <thread>

namespace kovra::test {
namespace {

namespace rs = trading::routes_store;
namespace ss = trading::state_store;

class RoutesStore : public TradingFixture {};

TEST_F(RoutesStore, AttachAppliesFieldRulesAndPercentCorrection) {
  struct Case {
    const char* name;
    rs::AttachOptions options;
    const char* field;
    Json stored;
  };
  // Builds AttachOptions with a single field changed and every other field left at its default.
  auto with = [](auto setter) {
    rs::AttachOptions o;
    setter(o);
    return o;
  };
  // Whole-number percentages are divided by 100 (10 → 0.1, 8 → 0.08, 5 → 0.05), and text falls
  // back to 0.3. Priority 0 or 4 falls back to 2 while 3 is kept. Unknown tick_period, mode or
  // order_price values fall back to "1d", "advise" or "peer", and a non-object custom_params
  // becomes an empty object.
  const Case cases[] = {
      {"percent", with([](auto& o) { o.max_position_pct = 10; }), "max_position_pct", 0.1},
      {"text", with([](auto& o) { o.max_position_pct = "abc"; }), "max_position_pct", 0.3},
      {"whole", with([](auto& o) { o.max_position_pct = 1.0; }), "max_position_pct", 1.0},
      {"stop percent", with([](auto& o) { o.stop_loss_pct = 8; }), "stop_loss_pct", 0.08},
      {"breaker percent", with([](auto& o) { o.daily_loss_circuit_pct = 5; }), "daily_loss_circuit_pct", 0.05},
      {"priority 0", with([](auto& o) { o.priority = 0; }), "priority", 2},
      {"priority 4", with([](auto& o) { o.priority = 4; }), "priority", 2},
      {"priority 3", with([](auto& o) { o.priority = 3; }), "priority", 3},
      {"tick", with([](auto& o) { o.tick_period = "15min"; }), "tick_period", "1d"},
      {"mode", with([](auto& o) { o.mode = "yolo"; }), "mode", "advise"},
      {"order price", with([](auto& o) { o.order_price = "best"; }), "order_price", "peer"},
      {"custom params", with([](auto& o) { o.custom_params = Json::array(); }), "custom_params", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is live so that live-only fields such as order_price are stored at all.
    auto route = rs::attach_route("00700.HK", "", "Grid", "live", c.options);
    ASSERT_TRUE(route);
    EXPECT_EQ((*route)[c.field], c.stored);
    // Reading back through get_route shows that the corrected value is also what was saved, not
    // only what attach returned.
    EXPECT_EQ(rs::get_route("00700.HK", "live").value()[c.field], c.stored);
  }
}

TEST_F(RoutesStore, RecordIsKeyedByUpperCaseCodeAndSimRoutesCarryNoLiveFields) {
  // Code, name and key are trimmed and the code is upper-cased. A blank name falls back to the
  // code, and with an empty catalogue the key is recorded as builtin.
  auto sim = rs::attach_route(" 00700.hk ", "  ", " Grid ", "sim");
  ASSERT_TRUE(sim);
  EXPECT_EQ((*sim)["stock_code"], "00700.HK");
  EXPECT_EQ((*sim)["stock_name"], "00700.HK");
  EXPECT_EQ((*sim)["strategy_key"], "Grid");
  EXPECT_EQ((*sim)["strategy_kind"], "builtin");
  // Sim records leave out these four live-only fields entirely.
  for (const char* f : {"daily_loss_circuit_pct", "order_price", "limit_offset_pct", "strategy_version"})
    EXPECT_FALSE(sim->contains(f)) << f;
  EXPECT_TRUE(rs::get_route("00700.hk", "sim"));
  EXPECT_FALSE(rs::get_route("00700.HK", "live"));  // kinds are separate files
  EXPECT_EQ(rs::list_routes_by_strategy("Grid", "sim").size(), 1u);
  EXPECT_TRUE(rs::list_routes_by_strategy("", "sim").empty());
  // A blank code or a blank key refuses the attach with an empty result and nothing written.
  EXPECT_FALSE(rs::attach_route("", "x", "Grid", "sim"));
  EXPECT_FALSE(rs::attach_route("AAPL.US", "x", " ", "sim"));
  // Kind matching is exact: "paper" and the capitalised "Live" both raise KindError, and the
  // message quotes the received value.
  EXPECT_THROW(rs::list_routes("paper"), trading::KindError);
  try {
    rs::get_route("00700.HK", "Live");
  } catch (const trading::KindError& e) {
    EXPECT_STREQ(e.what(), "kind 必须是 'live' 或 'sim', 收到: 'Live'");
  }
}

TEST_F(RoutesStore, AttachingAgainReplacesTheRecordButKeepsTheFirstAttachTime) {
  rs::AttachOptions o;
  o.custom_params = Json{{"a", 1}, {"b", 2}};
  ASSERT_TRUE(rs::attach_route("00700.HK", "腾讯", "Grid", "sim", o));
  const std::string first = rs::get_route("00700.HK", "sim").value()["attached_at"];
  {  // run-time facts written by the monitor
    // The lock is held across both load and save, so no other writer can save in between and have
    // its change overwritten.
    rs::RoutesLock lock = rs::lock_routes();
    Json doc = rs::load_routes_doc_locked(lock, "sim");
    doc["routes"]["00700.HK"]["paused"] = true;
    doc["routes"]["00700.HK"]["triggered_stages"] = Json::array({"sl_1"});
    doc["routes"]["00700.HK"]["state"] = Json{{"peak", 400}};
    ASSERT_TRUE(rs::save_routes_doc_locked(lock, doc, "sim"));
  }
  // Changing parameters replaces them whole and keeps everything else.
  auto updated = rs::update_custom_params("00700.hk", Json{{"b", 3}}, "sim");
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["custom_params"], (Json{{"b", 3}}));
  EXPECT_EQ((*updated)["triggered_stages"], Json::array({"sl_1"}));
  EXPECT_EQ((*updated)["paused"], true);
  EXPECT_FALSE(rs::update_custom_params("AAPL.US", Json::object(), "sim"));

  // The clock is moved forward, so a freshly stamped attached_at would differ from first.
  set_time("2026-05-16T11:00:00+08:00");
  // Re-attaching rebuilds the record: paused resets to false, state and triggered_stages are
  // dropped, custom_params returns to {} and the new name is taken, but the first attached_at is
  // carried over.
  auto again = rs::attach_route("00700.HK", "腾讯控股", "Grid", "sim");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["attached_at"], first);
  EXPECT_EQ((*again)["paused"], false);
  EXPECT_FALSE(again->contains("state"));
  EXPECT_FALSE(again->contains("triggered_stages"));
  EXPECT_EQ((*again)["custom_params"], Json::object());
  EXPECT_EQ((*again)["stock_name"], "腾讯控股");

  EXPECT_TRUE(rs::detach_route("00700.hk", "sim"));
  // The first detach removed the record, so the second finds nothing and reports false.
  EXPECT_FALSE(rs::detach_route("00700.HK", "sim"));
}

TEST_F(RoutesStore, LiveRouteLocksTheCatalogueVersionAtAttach) {
  add_strategy("Grid", R"({"name": "网格", "version": " v2-2026-05-10 "})");
  add_strategy("NoVersion", R"({"name": "x"})");
  // The catalogue version is trimmed before it is stored; a catalogue entry without a version, or
  // lock_version = false, stores null.
  EXPECT_EQ(rs::attach_route("00700.HK", "", "Grid", "live").value()["strategy_version"], "v2-2026-05-10");
  EXPECT_TRUE(rs::attach_route("AAPL.US", "", "NoVersion", "live").value()["strategy_version"].is_null());
  rs::AttachOptions unlocked;
  unlocked.lock_version = false;
  EXPECT_TRUE(rs::attach_route("MSFT.US", "", "Grid", "live", unlocked).value()["strategy_version"].is_null());
  // A key that climbs out of the catalogue reads nothing.
  write_raw(home_.path() / ".kovra-trade-hk" / "meta.json", R"({"version": "leak"})");
  // A meta.json holding a version sits where the key ".." would lead, yet the stored version is
  // null.
  EXPECT_TRUE(rs::attach_route("NVDA.US", "", "..", "live").value()["strategy_version"].is_null());
}

TEST_F(RoutesStore, UnreadableFileReadsEmptyAndIsCopiedAsideBeforeTheNextSave) {
  const fs::path file = data_dir("sim") / "routes.json";
  // Not valid JSON because of the trailing comma.
  const std::string damaged = R"({"routes": {"00700.HK": {"stock_code": "00700.HK",}}})";
  write_raw(file, damaged);
  EXPECT_TRUE(rs::list_routes("sim").empty());
  // A detach on the empty read has nothing to remove, so nothing is saved and the damaged bytes
  // stay in place.
  EXPECT_FALSE(rs::detach_route("00700.HK", "sim"));  // nothing to remove: the file stays as it was
  EXPECT_EQ(read_file(file).value(), damaged);

  // This save first copies the damaged file aside to a routes.json.corrupt- name; the new document
  // holds only AAPL.US.
  ASSERT_TRUE(rs::attach_route("AAPL.US", "", "Grid", "sim"));
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(data_dir("sim")))
    if (e.path().filename().string().starts_with("routes.json.corrupt-")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]).value(), damaged);
  EXPECT_EQ(rs::list_routes("sim").size(), 1u);

  // A valid document whose routes is not an object counts as unreadable too.
  write_raw(file, R"({"routes": []})");
  ASSERT_TRUE(rs::attach_route("AAPL.US", "", "Grid", "sim"));
  int n = 0;
  for (const auto& e : fs::directory_iterator(data_dir("sim")))
    n += e.path().filename().string().starts_with("routes.json.corrupt-");
  EXPECT_EQ(n, 2);
}

// Each thread repeatedly attaches a code it later detaches and a code it keeps, using code ranges
// that no other thread touches. If the read-modify-write cycles were not serialised, one save
// could overwrite another thread's kept code. Exactly the 8 kept codes must remain, and none of
// the detached ones.
TEST_F(RoutesStore, ConcurrentAttachAndDetachLoseNoUpdate) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string keep = std::to_string(1000 + t) + ".HK";
      const std::string drop = std::to_string(2000 + t) + ".HK";
      for (int i = 0; i < 10; ++i) {
        rs::attach_route(drop, "", "Grid", "sim");
        rs::attach_route(keep, "", "Grid", "sim");
        rs::detach_route(drop, "sim");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto routes = rs::list_routes("sim");
  ASSERT_EQ(routes.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(routes.contains(std::to_string(1000 + t) + ".HK"));
}

TEST_F(RoutesStore, StateKeepsTodaysSignalsAndTripsTheBreakerWhenUnreadable) {
  const fs::path file = data_dir("live") / "state.json";
  // With no file, a default state comes back and nothing is written to disk.
  Json fresh = ss::load_state("live");
  EXPECT_EQ(fresh["loop_running"], false);
  EXPECT_EQ(fresh["circuit_breaker"]["tripped"], false);
  EXPECT_FALSE(fs::exists(file));

  // One signal from an earlier day plus 205 from today: loading drops the earlier one and keeps
  // the last 200, so the first kept entry is the one with qty 205 − 200 = 5.
  Json signals = Json::array({Json{{"ts", "2026-05-14T15:00:00+08:00"}, {"side", "buy"}}});
  for (int i = 0; i < 205; ++i) signals.push_back(Json{{"ts", "2026-05-15T09:31:00+08:00"}, {"qty", i}});
  write_raw(file, Json{{"schema_version", 1}, {"loop_running", true}, {"today_signals", signals}}.dump());
  Json state = ss::load_state("live");
  ASSERT_EQ(state["today_signals"].size(), 200u);
  EXPECT_EQ(state["today_signals"][0]["qty"], 5);  // the last 200 of today
  // A missing circuit_breaker block is filled with an untripped one.
  EXPECT_EQ(state["circuit_breaker"]["tripped"], false);  // filled in when absent
  EXPECT_EQ(state["loop_running"], true);

  // Text that does not parse trips the breaker with a read-failure reason. Valid JSON that is not
  // an object, such as [1, 2], trips it with the structure reason.
  write_raw(file, "{not json");
  Json broken = ss::load_state("live");
  EXPECT_EQ(broken["circuit_breaker"]["tripped"], true);
  EXPECT_TRUE(broken["circuit_breaker"]["reason"].get<std::string>().starts_with("state.json 读取失败 ("));
  write_raw(file, "[1, 2]");
  EXPECT_EQ(ss::load_state("live")["circuit_breaker"]["reason"], "state.json 结构非法, 保守熔断");

  // The reset writes the file back with tripped false and both tripped_at and reason set to null,
  // after which loading no longer trips.
  ASSERT_TRUE(ss::reset_circuit_breaker("live"));
  auto rewritten = read_json_file(file);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(rewritten.value["circuit_breaker"], (Json{{"tripped", false}, {"tripped_at", nullptr}, {"reason", nullptr}}));
  EXPECT_EQ(ss::load_state("live")["circuit_breaker"]["tripped"], false);
}

}  // namespace
}  // namespace kovra::test
