/*
 * Keeps one pairing entry per local user in a map shared by every caller and guarded by
 * pairing_mutex. issue_pairing_code replaces a user's code but carries the attempt count over.
 * verify_pairing_code either counts a miss and may lock, or erases the entry and then writes the
 * binding outside the lock. pairing_status and revoke_pairing_code read or clear the same entry,
 * and every verify outcome is audited.
 */
#include "integrations/pairing.h"

#include "core/clock.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "integrations/audit.h"
#include "integrations/config.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace kovra::integrations {

using text::trim;

namespace {

// One user's pairing state; attempts survives reissued codes and expired locks, and only erasing
// the entry on a correct code resets it.
struct Entry {
  std::string code;  // empty after a lock or a revoke
  double expire_at = 0;
  int attempts = 0;
  double locked_until = 0;
};

Mutex pairing_mutex;
std::map<std::string, Entry, std::less<>> entries GUARDED_BY(pairing_mutex);
std::function<uint32_t()> draw_source GUARDED_BY(pairing_mutex);

double now_seconds() { return clock::unix_seconds(clock::now()); }

// Uniform over 0..999999: reject the top of the 32-bit range that would bias the remainder.
uint32_t secure_draw() {
  constexpr uint32_t kRange = 1000000;
  // UINT32_MAX % 1000000 is 967295, so kLimit is 4294000000: exactly 4294 full runs of 0..999999,
  // and only draws at or above it are taken again.
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  for (;;) {
    const std::string bytes = encoding::random_bytes(4);
    uint32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    if (v < kLimit) return v % kRange;
  }
}

// Truncates toward zero and turns negatives into 0, so 599.7 seconds left reads as 599.
int whole_seconds(double s) { return s > 0 ? static_cast<int>(s) : 0; }

void audit_attempt(std::string_view user_id, std::string_view open_id, std::string_view display, bool ok,
                   std::string note) {
  audit_log(user_id, AuditEntry{.open_id = std::string(open_id), .display = std::string(display),
                                .text = "/bind ******", .outcome = ok ? "pairing_ok" : "pairing_fail", .tools = {},
                                .note = std::move(note)});
}

}  // namespace

// The modulo keeps any test draw to six digits: 1234567 gives "234567".
std::string format_pairing_code(uint32_t number) { return fmt::format("{:06d}", number % 1000000); }

void set_pairing_draw_for_tests(std::function<uint32_t()> draw) {
  MutexLock lock(pairing_mutex);
  draw_source = std::move(draw);
  // Clearing the table means a new draw never meets codes, counts or locks left by an earlier
  // test.
  entries.clear();
}

Json issue_pairing_code(std::string_view user_id) {
  MutexLock lock(pairing_mutex);
  const double now = now_seconds();
  auto it = entries.find(user_id);
  // A user under lock gets no new code, and the stored entry is left untouched.
  if (it != entries.end() && it->second.locked_until > now)
    return Json{{"code", ""}, {"expires_in", 0}, {"locked", true},
                {"locked_remaining", whole_seconds(it->second.locked_until - now)}};
  Entry fresh;
  fresh.code = format_pairing_code(draw_source ? draw_source() : secure_draw());
  fresh.expire_at = now + kPairingCodeSeconds;
  // Copying the count means a fresh code does not reset failed guesses: after three misses and an
  // expired lock, one more miss locks again.
  fresh.attempts = it != entries.end() ? it->second.attempts : 0;
  const std::string code = fresh.code;
  entries[std::string(user_id)] = std::move(fresh);
  return Json{{"code", code}, {"expires_in", static_cast<int>(kPairingCodeSeconds)}, {"locked", false},
              {"locked_remaining", 0}};
}

Json verify_pairing_code(std::string_view user_id, std::string_view code_in, std::string_view open_id,
                         std::string_view display_name) {
  const std::string code = trim(code_in);
  {
    MutexLock lock(pairing_mutex);
    const double now = now_seconds();
    auto it = entries.find(user_id);
    // The lock check comes first, so even a correct code is refused and audited while locked.
    if (it != entries.end() && it->second.locked_until > now) {
      const int left = whole_seconds(it->second.locked_until - now);
      audit_attempt(user_id, open_id, display_name, false, fmt::format("当前 user 处于锁定期, 剩余 {} 秒", left));
      return Json{{"ok", false}, {"msg", fmt::format("失败次数过多, 请 {} 秒后再试", left)}};
    }
    // A code is still valid at exactly expire_at; it fails only once now has passed it.
    if (it == entries.end() || it->second.code.empty() || it->second.expire_at < now) {
      audit_attempt(user_id, open_id, display_name, false, "no active code");
      return Json{{"ok", false}, {"msg", "没有有效配对码, 请到 Web 端重新生成"}};
    }
    Entry& e = it->second;
    if (code != e.code) {
      e.attempts += 1;
      // With a limit of 3, counts 1 and 2 report 2 and 1 tries left; count 3 sets a 600 s lock and
      // clears the code.
      const bool locked = e.attempts >= kPairingMaxAttempts;
      if (locked) {
        e.locked_until = now + kPairingLockSeconds;
        e.code.clear();
      }
      audit_attempt(user_id, open_id, display_name, false,
                    fmt::format("code mismatch (attempt={}){}", e.attempts,
                                locked ? fmt::format(", 已锁定 {} 秒", static_cast<int>(kPairingLockSeconds)) : ""));
      if (locked) return Json{{"ok", false}, {"msg", "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试"}};
      return Json{{"ok", false},
                  {"msg", fmt::format("配对码错误, 还可尝试 {} 次", kPairingMaxAttempts - e.attempts)}};
    }
    // Erasing under the lock lets only one of two concurrent correct submissions bind; it also
    // clears the count, even if the write below fails.
    entries.erase(it);
  }
  // The allowlist write runs after the lock is released, so other users' pairing calls do not wait
  // on it.
  if (auto bound = add_bound_open_id(user_id, open_id, display_name); !bound) {
    audit_attempt(user_id, open_id, display_name, false,
                  fmt::format("allowlist write failed: {}", bound.error().describe()));
    return Json{{"ok", false}, {"msg", fmt::format("绑定写入失败: {}", bound.error().message)}};
  }
  audit_attempt(user_id, open_id, display_name, true, "");
  return Json{{"ok", true}, {"msg", "绑定成功, 你现在可以直接在飞书里跟 KovraTrade 对话了"}};
}

Json pairing_status(std::string_view user_id) {
  MutexLock lock(pairing_mutex);
  const double now = now_seconds();
  auto it = entries.find(user_id);
  Json none = {{"has_active_code", false}, {"expires_in", 0}, {"locked", false}, {"locked_remaining", 0}};
  if (it == entries.end()) return none;
  const Entry& e = it->second;
  if (e.locked_until > now)
    return Json{{"has_active_code", false}, {"expires_in", 0}, {"locked", true},
                {"locked_remaining", whole_seconds(e.locked_until - now)}};
  if (e.code.empty() || e.expire_at < now) return none;
  return Json{{"has_active_code", true}, {"expires_in", whole_seconds(e.expire_at - now)}, {"locked", false},
              {"locked_remaining", 0}};
}

void revoke_pairing_code(std::string_view user_id) {
  MutexLock lock(pairing_mutex);
  auto it = entries.find(user_id);
  if (it == entries.end()) return;
  // Zeroing expire_at as well makes both the empty-code and the expiry test report no active code.
  it->second.code.clear();
  it->second.expire_at = 0;
}

}  // namespace kovra::integrations
