/*
 * Tests the account database helpers against a real SQLite file inside a temporary folder. Covered
 * are saving and querying asset and position snapshots, cost-override upserts and deletes, and the
 * error kinds for a missing file, a missing table and a file that is not a database. The fixture
 * creates nothing, so each test starts with no database; its two helpers build a row and assert
 * that the save succeeded.
 */
#include "account/account_db.h"
#include "account/cost_overrides.h"

#include "core/sqlite_db.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace kovra::account {
namespace {

class AccountDb : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path db_ = dir_.path() / "ibkr" / "account.db";

  // Cash is fixed at 1.0 and market_value is total minus one, so asset("2026-05-11", 500.0, 2)
  // stores market_value 499; snapshot_at is the date plus a fixed time.
  void asset(const char* date, double total, int count) {
    ASSERT_TRUE(save_asset_snapshot(db_, {{"snapshot_date", date}, {"total_asset", total}, {"cash", 1.0},
                                          {"market_value", total - 1.0}, {"positions_count", count},
                                          {"snapshot_at", std::string(date) + " 16:05:00"}})
                    .ok());
  }
  // Volume is fixed at 100 and snapshot_at is the bare date, so only code and value tell rows of
  // one date apart.
  void position(const char* date, const char* code, double value) {
    ASSERT_TRUE(save_position_snapshot(db_, {{"snapshot_date", date}, {"stock_code", code}, {"volume", 100},
                                             {"market_value", value}, {"snapshot_at", date}})
                    .ok());
  }
};

// Reading an absent file gives the no-database message. Once a cost override exists, the file is
// there but the snapshot tables are not, which gives not_found with a different message.
TEST_F(AccountDb, MissingDatabaseAndMissingTableAreToldApart) {
  auto none = latest_asset_snapshot(db_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, kNoAccountDbMessage);
  EXPECT_FALSE(fs::exists(db_)) << "a read never creates the database";

  ASSERT_TRUE(save_cost_override(db_, "aapl.us", 10.0).ok());  // creates the file, not the snapshot tables
  auto no_table = asset_snapshot_history(db_, "2026-01-01");
  ASSERT_FALSE(no_table.ok());
  EXPECT_EQ(no_table.error().kind, ErrorKind::not_found);
  EXPECT_EQ(no_table.error().message, kNoSnapshotTableMessage);
}

// Expected result: 2026-05-13 is skipped because it has zero total but three positions. 2026-05-12
// wins even though its total is zero, because it counts no positions.
TEST_F(AccountDb, LatestSnapshotSkipsEmptyValuationsThatCountPositions) {
  asset("2026-05-11", 500.0, 2);
  asset("2026-05-12", 0.0, 0);   // a flat, empty account is a real snapshot
  asset("2026-05-13", 0.0, 3);   // positions counted but no value: a broken row
  auto latest = latest_asset_snapshot(db_);
  ASSERT_TRUE(latest.ok());
  // The result is a fallible optional, so both the call and the presence of a row are checked.
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((**latest)["snapshot_date"], "2026-05-12");
  EXPECT_EQ((**latest)["positions_count"], 0);
}

// Within one date, rows come largest market value first: AAPL.US at 30 precedes 00700.HK at 10.
// The history drops the row before the cut-off and the Saturday row.
TEST_F(AccountDb, PositionsOfADateLargestFirstAndHistoryOnWeekdaysOnly) {
  position("2026-05-15", "00700.HK", 10.0);  // Friday
  position("2026-05-15", "AAPL.US", 30.0);
  position("2026-05-16", "AAPL.US", 31.0);   // Saturday
  position("2026-05-18", "AAPL.US", 32.0);   // Monday
  position("2026-05-08", "AAPL.US", 29.0);   // before the cut-off
  auto on = position_snapshots_on(db_, "2026-05-15");
  ASSERT_TRUE(on.ok());
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0]["stock_code"], "AAPL.US");

  auto history = position_snapshot_history(db_, "AAPL.US", "2026-05-10");
  ASSERT_TRUE(history.ok());
  std::vector<std::string> dates;
  for (const Json& row : *history) dates.push_back(row["snapshot_date"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-05-15", "2026-05-18"}));

  // Saved out of date order. The Saturday asset row is dropped, so only 2026-05-15 with 9.0
  // remains.
  asset("2026-05-16", 10.0, 1);
  asset("2026-05-15", 9.0, 1);
  auto curve = asset_snapshot_history(db_, "2026-05-01");
  ASSERT_TRUE(curve.ok());
  ASSERT_EQ(curve->size(), 1u);
  EXPECT_EQ((*curve)[0]["total_asset"], 9.0);
}

// "  aapl.us " and "AAPL.US" trim and upper-case to the same key, so the second save replaces the
// first: 151.0.
TEST_F(AccountDb, CostOverridesUpsertUpperCaseAndDeleteAtZeroOrBelow) {
  EXPECT_TRUE(load_cost_overrides(db_).empty());
  ASSERT_TRUE(save_cost_override(db_, "  aapl.us ", 150.5, "bought twice").ok());
  ASSERT_TRUE(save_cost_override(db_, "00700.HK", 300.0).ok());
  ASSERT_TRUE(save_cost_override(db_, "AAPL.US", 151.0).ok());
  EXPECT_EQ(load_cost_overrides(db_), (std::map<std::string, double>{{"00700.HK", 300.0}, {"AAPL.US", 151.0}}));

  auto conn = sqlite::Connection::open(db_);
  auto row = conn.query("SELECT note, updated_at FROM position_cost_overrides WHERE stock_code = 'AAPL.US'");
  // The later save without a note overwrote the earlier note with an empty string.
  EXPECT_EQ(row[0]["note"], "");
  EXPECT_EQ(row[0]["updated_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

  // Zero, no value and a negative cost all delete the row. A code with no row, such as NOPE.US,
  // still reports success.
  ASSERT_TRUE(save_cost_override(db_, "aapl.us", 0.0).ok());
  ASSERT_TRUE(save_cost_override(db_, "00700.hk", std::nullopt).ok());
  ASSERT_TRUE(save_cost_override(db_, "NOPE.US", -1.0).ok());
  EXPECT_TRUE(load_cost_overrides(db_).empty());

  // A code that is blank after trimming, or a NaN cost, is refused before the database is touched.
  EXPECT_EQ(save_cost_override(db_, "  ", 1.0).kind(), ErrorKind::invalid_input);
  EXPECT_EQ(save_cost_override(db_, "AAPL.US", std::nan("")).kind(), ErrorKind::invalid_input);
}

// A non-SQLite file reads as no overrides, while saves and snapshot reads report io_failure.
TEST_F(AccountDb, DamagedDatabaseReadsAsNoOverridesAndRefusesSaves) {
  fs::create_directories(db_.parent_path());
  std::ofstream(db_) << "this is not a database, just some words that fill the header";
  EXPECT_TRUE(load_cost_overrides(db_).empty());
  auto saved = save_cost_override(db_, "AAPL.US", 1.0);
  EXPECT_EQ(saved.kind(), ErrorKind::io_failure);
  EXPECT_EQ(latest_asset_snapshot(db_).kind(), ErrorKind::io_failure);
}

}  // namespace
}  // namespace kovra::account
