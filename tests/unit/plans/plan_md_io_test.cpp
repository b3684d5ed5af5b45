/*
 * Exercises the file layer over the plan parser inside the PlansHome fixture's temporary data
 * root. write_plan_md_raw stores text verbatim in a per-stock folder, read_plan_md_raw returns it,
 * read_plan_md parses it, and list_all_plans scans every stock folder. Codes that are blank or
 * that climb out of the stocks root are refused.
 */
#include "core/files.h"
#include "core/paths.h"
#include "plans/plan_md_io.h"
#include "plans_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace kovra::plans {
namespace {

namespace fs = std::filesystem;

// A byte-order mark and CRLF endings survive the raw round trip, yet parsing still yields the code
// and the thesis without them.
TEST_F(PlansHome, RawWriteAndReadKeepTheTextAsStored) {
  const std::string text = "\xEF\xBB\xBF# 腾讯控股 (00700.HK) · 交易计划\r\n## 判断逻辑\r\n看好\r\n";
  auto path = write_plan_md_raw("00700.HK", "腾讯控股", text);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), kPlanFileName);
  EXPECT_EQ(read_plan_md_raw("00700.HK", "腾讯控股"), text);
  auto plan = read_plan_md("00700.HK", "腾讯控股");
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["stock_code"], "00700.HK");
  EXPECT_EQ((*plan)["thesis"], "看好");

  // a file without an H1 takes code and name from the caller
  ASSERT_TRUE(write_plan_md_raw("00700.HK", "腾讯控股", "## 判断逻辑\n看好\n"));
  plan = read_plan_md("00700.HK", "腾讯控股");
  EXPECT_EQ((*plan)["stock_code"], "00700.HK");
  EXPECT_EQ((*plan)["stock_name"], "腾讯控股");
}

TEST_F(PlansHome, ReadsAndWritesThatFindNothing) {
  EXPECT_FALSE(read_plan_md("09988.HK"));  // no such file
  EXPECT_FALSE(read_plan_md_raw("09988.HK"));
  EXPECT_FALSE(read_plan_md(""));
  EXPECT_FALSE(read_plan_md("  "));
  EXPECT_FALSE(read_plan_md("../escape"));
  EXPECT_FALSE(write_plan_md_raw("", "x", "# x"));
  EXPECT_FALSE(write_plan_md_raw("../escape", "x", "# x"));
  // The refused write must not have created a folder outside the stocks root.
  EXPECT_FALSE(fs::exists(paths::projects_stocks_root() / ".." / "escape"));
}

// A folder name is the code, a hyphen, then a name that may itself hold hyphens; an H1 in the file
// overrides both. Files are aged 10, 100 and 300 seconds so the newest-first order is known, and
// an empty plan file is still listed.
TEST_F(PlansHome, ListingFillsIdentityFromTheDirectoryAndSortsNewestFirst) {
  const fs::path root = paths::projects_stocks_root();
  auto put = [&](const std::string& dir, const std::string& text, int age_seconds) {
    fs::create_directories(root / dir);
    ASSERT_TRUE(write_text_file(root / dir / kPlanFileName, text).ok());
    fs::last_write_time(root / dir / kPlanFileName,
                        fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  };
  put("00700.HK-腾讯控股", "## 判断逻辑\n没有标题\n", 300);
  put("AAPL.US", "# 苹果 (AAPL.US) · 交易计划\n", 10);
  put("2330.TW-台积电-ADR", "", 100);
  fs::create_directories(root / "09988.HK-阿里巴巴");  // no plan file: not listed

  Json plans = list_all_plans();
  ASSERT_EQ(plans.size(), 3u) << plans.dump(2);
  EXPECT_EQ(plans[0]["stock_code"], "AAPL.US");
  EXPECT_EQ(plans[0]["stock_name"], "苹果");
  EXPECT_EQ(plans[1]["stock_code"], "2330.TW");
  EXPECT_EQ(plans[1]["stock_name"], "台积电-ADR");
  EXPECT_EQ(plans[2]["stock_code"], "00700.HK");
  EXPECT_EQ(plans[2]["stock_name"], "腾讯控股");
  EXPECT_EQ(plans[2]["thesis"], "没有标题");
  // _mtime is a number that grows for more recently written files.
  EXPECT_GT(plans[0]["_mtime"].get<double>(), plans[1]["_mtime"].get<double>());
}

TEST_F(PlansHome, ListingOfAFreshUserIsEmpty) { EXPECT_EQ(list_all_plans(), Json::array()); }

}  // namespace
}  // namespace kovra::plans
