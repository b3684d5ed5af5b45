/*
 * Tests the pairing-code flow for local user "3". It covers issuing a six-digit code, verifying it
 * from a sender open id, expiry after 60 s, revocation, and the lock after three wrong codes. The
 * fixture replaces the random draw with a counter starting at 7 and the clock with a settable
 * value, so codes and remaining seconds are exact. Failures are also checked in the audit log,
 * which must mask the code and list the newest records first.
 */
#include "integrations/pairing.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "integrations/audit.h"
#include "integrations/config.h"
#include "support/in_process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kovra::integrations {
namespace {

class Pairing : public test::InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    // Each draw returns the next counter value, so the first code issued is 000007 and the second
    // 000008.
    set_pairing_draw_for_tests([this] { return next_draw_++; });
    // Every test starts at t = 1000 s.
    at(1000);
  }
  void TearDown() override {
    // An empty function removes the test draw hook before the base fixture tears down.
    set_pairing_draw_for_tests({});
    InProcessRoutes::TearDown();
  }
  // The installed source captures this and reads now_ on every call, so time only moves when at()
  // is called.
  void at(double seconds) {
    now_ = seconds;
    clock::set_now_source([this] {
      return clock::SysTime(std::chrono::duration_cast<clock::SysTime::duration>(std::chrono::duration<double>(now_)));
    });
  }
  Json verify(const std::string& code, const std::string& open_id = "ou_a") {
    return verify_pairing_code("3", code, open_id, "");
  }
  std::string audit_text() const {
    // A missing log reads as empty text.
    return read_file(paths::integrations_root("3") / "audit.log").value_or("");
  }

  uint32_t next_draw_ = 7;
  double now_ = 0;
};

TEST_F(Pairing, CodeIsSixDigitsAndOnlyTheLatestVerifies) {
  EXPECT_EQ(format_pairing_code(7), "000007");
  EXPECT_EQ(issue_pairing_code("3"),
            (Json{{"code", "000007"}, {"expires_in", 60}, {"locked", false}, {"locked_remaining", 0}}));
  // Issuing again replaces the first code, so 000007 now counts as a wrong code, leaving 2 tries.
  EXPECT_EQ(issue_pairing_code("3")["code"], "000008");
  EXPECT_EQ(verify("000007")["msg"], "配对码错误, 还可尝试 2 次");
  // 30.5 s after issue, 29.5 s of the 60 s remain, and expires_in reports 29, the whole seconds
  // left.
  at(1030.5);
  EXPECT_EQ(pairing_status("3"),
            (Json{{"has_active_code", true}, {"expires_in", 29}, {"locked", false}, {"locked_remaining", 0}}));
  // Spaces around the entered code are trimmed before comparing.
  EXPECT_EQ(verify(" 000008 "), (Json{{"ok", true}, {"msg", "绑定成功, 你现在可以直接在飞书里跟 KovraTrade 对话了"}}));
  EXPECT_TRUE(is_bound("3", "ou_a"));
  // used up
  EXPECT_EQ(verify("000008")["msg"], "没有有效配对码, 请到 Web 端重新生成");
  EXPECT_EQ(audit_text().find("00000"), std::string::npos) << "a code never reaches the audit log";
}

TEST_F(Pairing, ExpiredCodeAndRevoke) {
  issue_pairing_code("3");
  // 1061 is 61 s after issue, one second past the 60 s lifetime.
  at(1061);
  EXPECT_EQ(verify("000007")["msg"], "没有有效配对码, 请到 Web 端重新生成");
  EXPECT_EQ(pairing_status("3")["has_active_code"], false);
  issue_pairing_code("3");
  revoke_pairing_code("3");
  EXPECT_EQ(verify("000008")["msg"], "没有有效配对码, 请到 Web 端重新生成");
}

TEST_F(Pairing, ThreeWrongCodesLockTheUserAcrossSenders) {
  issue_pairing_code("3");
  EXPECT_EQ(verify("111111", "ou_a")["msg"], "配对码错误, 还可尝试 2 次");
  EXPECT_EQ(verify("111111", "ou_b")["msg"], "配对码错误, 还可尝试 1 次");  // one count per local user
  // The third wrong code for this local user locks it for 600 s.
  EXPECT_EQ(verify("111111", "ou_c")["msg"], "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试");
  at(1100);
  // At 1100, 100 s into the 600 s lock, 500 s remain; even the right code is refused while locked.
  EXPECT_EQ(verify("000007")["msg"], "失败次数过多, 请 500 秒后再试");
  // While locked, issuing returns an empty code together with the remaining lock time.
  EXPECT_EQ(issue_pairing_code("3"),
            (Json{{"code", ""}, {"expires_in", 0}, {"locked", true}, {"locked_remaining", 500}}));
  EXPECT_EQ(pairing_status("3"),
            (Json{{"has_active_code", false}, {"expires_in", 0}, {"locked", true}, {"locked_remaining", 500}}));
  EXPECT_TRUE(issue_pairing_code("4")["code"] != "") << "another local user is not locked";

  at(1601);  // the lock is over, the count is not: one more wrong code locks again
  EXPECT_EQ(issue_pairing_code("3")["locked"], false);
  // The failure count survives the lock, so this fourth wrong code locks again at once.
  EXPECT_EQ(verify("222222")["msg"], "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试");
  EXPECT_FALSE(is_bound("3", "ou_a"));

  const Json records = read_recent_audit("3", 100);
  ASSERT_GE(records.size(), 5u);
  // Records come newest first: record 0 is the relock at attempt 4 with the code masked as six
  // asterisks, and record 1 is the attempt refused during the lock.
  EXPECT_EQ(records[0]["outcome"], "pairing_fail");
  EXPECT_EQ(records[0]["text"], "/bind ******");
  EXPECT_EQ(records[0]["note"], "code mismatch (attempt=4), 已锁定 600 秒");
  EXPECT_EQ(records[1]["note"], "当前 user 处于锁定期, 剩余 500 秒");
}

TEST_F(Pairing, AuditListsNewestFirstAndReadsOnlyTheTailOfALargeLog) {
  // Each 600-character text is cut to kAuditTextChars when logged.
  for (int i = 0; i < 3; ++i) audit_log("3", AuditEntry{.open_id = "ou_" + std::to_string(i), .text = std::string(600, 'x')});
  Json recent = read_recent_audit("3", 2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["open_id"], "ou_2");
  EXPECT_EQ(recent[0]["text"].get<std::string>().size(), kAuditTextChars);
  // A limit of 0 still returns one record.
  EXPECT_EQ(read_recent_audit("3", 0).size(), 1u);
  // A user with no log gives an empty array, not an error.
  EXPECT_EQ(read_recent_audit("4", 10), Json::array());

  // 6 MiB: old lines, then a broken line and a last MiB of new lines
  const auto path = paths::integrations_root("5") / "audit.log";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string old_line = R"({"ts":1,"channel":"feishu","open_id":"old","note":")" + std::string(200, 'o') + "\"}\n";
    while (out.tellp() < static_cast<std::streamoff>(5 * 1024 * 1024)) out << old_line;
    // A non-JSON line and an empty line separate the old part from the new, and must not break the
    // read.
    out << "not json\n\n";
    const std::string new_line = R"({"ts":2,"channel":"feishu","open_id":"new","note":")" + std::string(200, 'n') + "\"}\n";
    for (int written = 0; written < 1024 * 1024 + 4096; written += static_cast<int>(new_line.size())) out << new_line;
  }
  // The limit is far above the line count, yet every returned record is new, so only the end of
  // the file is read and the old lines are never reached.
  const Json tail = read_recent_audit("5", 100000);
  ASSERT_FALSE(tail.empty());
  for (const auto& r : tail) EXPECT_EQ(r["open_id"], "new");
}

}  // namespace
}  // namespace kovra::integrations
