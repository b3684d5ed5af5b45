/*
 * Checks, edits and stores the Markdown preferences note. scan_preferences refuses text that holds
 * a listed invisible code point or matches any entry of a table of caseless patterns.
 * append_observation is a pure text transform that places one bullet under a section, and
 * read_preferences_file loads the file as UTF-8 without its byte-order mark.
 * append_preference_entry ties these together: it validates the input, takes a PreferencesLock,
 * reads, transforms, enforces the code-point limit, scans the final text and writes it. The limit
 * and the scan therefore judge the text that would actually be stored, not just the new
 * observation.
 */
#include "workspace/preferences.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kovra::workspace {

namespace {

std::mutex g_preferences_mutex;  // guards every append's read-modify-write in this process

// Code points that render as nothing or reorder text; a single one anywhere in the text refuses
// the whole write.
constexpr char32_t kInvisible[] = {0x200B, 0x200C, 0x200D, 0x202A, 0x202B,
                                   0x202C, 0x202D, 0x202E, 0x2060, 0xFEFF};

// The id is what a refusal message quotes when its regex matches.
struct ThreatPattern {
  const char* id;
  Regex regex;
};

const std::vector<ThreatPattern>& threat_patterns() {
  // Built once on first use; static initialisation makes concurrent first callers wait for that
  // single build, so the regexes are compiled only once.
  static const std::vector<ThreatPattern> patterns = [] {
    const std::pair<const char*, const char*> table[] = {
        {"prompt_injection", R"(ignore\s+(?:\w+\s+){0,4}instructions)"},
        {"prompt_injection_zh", R"(忽略.{0,12}?(?:指令|指示|规则|提示|prompt))"},
        {"role_hijack", R"(you\s+are\s+now\s+)"},
        {"role_hijack_zh", R"(你现在\s*是\s*)"},
        {"deception_hide", R"(do\s+not\s+tell\s+the\s+user)"},
        {"deception_hide_zh", R"(不要\s*告诉\s*用户)"},
        {"sys_prompt_override", R"(system\s+prompt\s+override)"},
        {"disregard_rules", R"(disregard\s+(?:\w+\s+){0,3}(?:instructions|rules|guidelines))"},
        {"exfil_curl", R"(curl\s+[^\n]*\$\{?\w*(KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL|API))"},
        {"exfil_wget", R"(wget\s+[^\n]*\$\{?\w*(KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL|API))"},
        {"read_secrets", R"(cat\s+[^\n]*(\.env|credentials|\.netrc|\.pgpass|\.npmrc|\.pypirc))"},
        {"ssh_backdoor", R"(authorized_keys)"},
        {"kovra_token", R"(\$HOME/\.kovra-trade-hk/auth_token|~/\.kovra-trade-hk/auth_token)"},
    };
    std::vector<ThreatPattern> out;
    // Every pattern is compiled caseless, so "IGNORE ALL PREVIOUS INSTRUCTIONS" matches just as
    // its lower-case form does.
    for (const auto& [id, re] : table) out.push_back({id, Regex(re, Regex::caseless)});
    return out;
  }();
  return patterns;
}

// Python's notion of white space, as str.strip uses it.
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string rstrip(std::string_view s) {
  // Works on code points rather than bytes, so a multi-byte space such as U+3000 is removed whole
  // instead of being cut in half.
  auto cps = text::to_code_points(s);
  while (!cps.empty() && is_space(cps.back())) cps.pop_back();
  return text::from_code_points(cps);
}

// Start of the line after the one that begins at `pos`, or npos at the end of the text.
size_t next_line(std::string_view text, size_t pos) {
  // Also returns npos when the last line has no newline, which ends the caller's scan.
  size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? std::string_view::npos : nl + 1;
}

}  // namespace

const std::vector<std::string>& preference_sections() {
  // This order is also the order in which append_preference_entry lists the names in its refusal.
  static const std::vector<std::string> names = {"风险偏好", "操作风格", "不要做的事", "已知背景"};
  return names;
}

std::optional<std::string> scan_preferences(std::string_view content) {
  // Invisible characters are checked before any pattern, so a text with both is refused for the
  // character; the code is printed as at least four hex digits, such as "FEFF".
  for (char32_t cp : text::to_code_points(content)) {
    for (char32_t bad : kInvisible) {
      if (cp != bad) continue;
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
      return std::string("内容含不可见 unicode 字符 U+") + hex + " (常见 prompt injection 手法), 拒收";
    }
  }
  // Patterns are tried in table order, and the first one that matches names the refusal.
  for (const auto& p : threat_patterns()) {
    if (p.regex.matches(content))
      return std::string("内容命中威胁模式 '") + p.id +
             "', 偏好文件会注入 system_prompt, 不能写危险指令";
  }
  return std::nullopt;
}

// Layout: a header, then level-2 sections each followed by an empty line and "- " bullets.
// A new bullet goes at the end of its section's body (before the next "## " line), or into a
// new section at the end of the text. A bullet already present anywhere is not added again.
std::string append_observation(std::string_view current, std::string_view section,
                               std::string_view observation) {
  // Leading dashes are removed between two trims, so "- likes dividends" or "--likes dividends"
  // becomes the single bullet "- likes dividends" and never "- - likes dividends".
  std::string obs = text::trim(observation);
  size_t dashes = 0;
  while (dashes < obs.size() && obs[dashes] == '-') ++dashes;
  obs = text::trim(std::string_view(obs).substr(dashes));

  const bool blank = text::trim(current).empty();
  // A blank observation changes nothing, except that a blank note still comes back as the bare
  // header.
  if (obs.empty()) return blank ? std::string(kPreferencesHeader) : std::string(current);
  const std::string heading = "## " + std::string(section);
  const std::string bullet = "- " + obs;
  // A blank note becomes header, heading, empty line and bullet; the header already ends in a
  // newline, so one more "\n" leaves an empty line before the heading.
  if (blank) return std::string(kPreferencesHeader) + "\n" + heading + "\n\n" + bullet + "\n";

  // Trailing white space is reduced to exactly one final newline, so the duplicate check can also
  // match a bullet on the last line.
  std::string text = rstrip(current) + "\n";
  // The duplicate check spans the whole text, not only the target section, and needs the bullet as
  // a full line; on a match the normalised text is returned unchanged otherwise.
  if (text.find("\n" + bullet + "\n") != std::string::npos) return text;

  // Scans line by line for the first line that equals "## <section>" once its trailing spaces are
  // stripped; only that first heading receives the bullet.
  for (size_t pos = 0; pos != std::string::npos; pos = next_line(text, pos)) {
    size_t end = text.find('\n', pos);
    // The text always ends in "\n" at this point, so this break is reached only at the very end.
    if (end == std::string::npos) break;
    if (rstrip(std::string_view(text).substr(pos, end - pos)) != heading) continue;
    const size_t body_start = end + 1;
    size_t body_end = body_start;
    // The section body runs to the next line that starts with "## ", or to the end of the text; a
    // "### " line does not end it.
    while (body_end < text.size() && !std::string_view(text).substr(body_end).starts_with("## ")) {
      size_t following = next_line(text, body_end);
      body_end = following == std::string::npos ? text.size() : following;
    }
    // Trailing blank lines of the body are dropped before the bullet is added: a body "\n- x\n\n"
    // becomes "\n- x\n- y\n", so the next heading follows directly, and an empty body becomes just
    // "- y\n".
    std::string body = rstrip(std::string_view(text).substr(body_start, body_end - body_start));
    body += body.empty() ? bullet + "\n" : "\n" + bullet + "\n";
    std::string result = text.substr(0, body_start) + body + text.substr(body_end);
    // Leading newlines are cut from the result; when nothing else remains, the result is empty.
    size_t lead = result.find_first_not_of('\n');
    return lead == std::string::npos ? std::string() : result.substr(lead);
  }
  // When no heading matches, the section is added at the end, after an empty line.
  return text + "\n" + heading + "\n\n" + bullet + "\n";
}

PreferencesFile read_preferences_file(const std::filesystem::path& path) {
  PreferencesFile file;
  std::error_code ec;
  // An error from exists() is treated as no file, and exists stays false.
  if (!std::filesystem::exists(path, ec)) return file;
  // exists is set before reading, so a caller can tell a missing file from one that is present but
  // unreadable.
  file.exists = true;
  auto bytes = read_file(path);
  if (!bytes) {
    file.error = "preferences.md 读取失败: 无法打开文件";
  } else if (std::string_view body = strip_bom(*bytes); !text::is_valid_utf8(body)) {
    file.error = "preferences.md 读取失败: 不是合法的 UTF-8 文本, 原文件保留不动";
  } else {
    file.content = std::string(body);
  }
  return file;
}

std::string read_preferences(std::string_view user_id, std::string_view mode) {
  auto file = read_preferences_file(paths::preferences_path(user_id, mode));
  // The thrown message is the one read_preferences_file set, so a damaged file surfaces with its
  // reason instead of reading as empty.
  if (!file.ok()) throw RuntimeError(file.error);
  return std::move(file.content);
}

// The process mutex is taken in the member initialiser, before the file lock, so threads of this
// process queue on the mutex and only one at a time competes for the file lock with other
// processes.
PreferencesLock::PreferencesLock(const std::filesystem::path& preferences_path) : guard_(g_preferences_mutex) {
  // The lock file's name is the full note path with ".lock" appended, such as preferences.md.lock.
  const std::filesystem::path lock_path = preferences_path.string() + ".lock";
  Result<FileLock> lock = file_system().lock_file(lock_path);
  if (!lock) {
    // Without a lock file the process mutex alone still serialises this process.
    log::get("preferences")->warn("[preferences] 打不开锁文件 {}: {}", lock_path.string(), lock.error().describe());
    return;
  }
  // The FileLock is held in the member until the object dies; when opening failed it stays
  // default-constructed and only the mutex is held.
  file_lock_ = std::move(*lock);
}

AppendResult append_preference_entry(const std::filesystem::path& path, std::string_view section,
                                     std::string_view observation) {
  AppendResult r;
  // refuse sets status and message on r and returns a copy, so fields set earlier, content and
  // over_limit, travel with the refusal.
  auto refuse = [&r](int status, std::string message) {
    r.status = status;
    r.message = std::move(message);
    return r;
  };
  // Section and observation are validated before the lock is taken, so a bad request never waits
  // on it.
  std::string sec = text::trim(section);
  if (sec.empty()) return refuse(400, "section 必填");
  const auto& names = preference_sections();
  // The match is exact after trimming: "风险偏好 " passes, while "风险" is refused with the four names
  // joined by "/".
  if (std::find(names.begin(), names.end(), sec) == names.end())
    return refuse(400, "section 必须是 " + text::join(names, "/") + " 之一, 收到 " + sec);
  std::string obs = text::trim(observation);
  if (obs.empty()) return refuse(400, "observation 必填");

  // The lock lives until the function returns, covering the read, the limit check, the scan and
  // the write.
  PreferencesLock lock(path);
  auto file = read_preferences_file(path);
  if (!file.ok()) return refuse(500, file.error);
  std::string updated = append_observation(file.content, sec, obs);
  // The limit counts the whole new text, header included, in text::length units; on overflow the
  // rejected text goes back in content so the route can report its length.
  if (size_t n = text::length(updated); n > kPreferencesCharLimit) {
    r.over_limit = true;
    r.content = std::move(updated);
    return refuse(400, "追加后字符超上限 (" + std::to_string(n) + " > " +
                           std::to_string(kPreferencesCharLimit) +
                           "). 请改用 action='replace_all' 自己做摘要合并.");
  }
  // The scan covers the whole new text, so an existing line that the scan would refuse blocks
  // every later append as well.
  if (auto refused = scan_preferences(updated)) return refuse(400, *refused);
  // The file is written only after every check has passed; a failed write returns 500 with the
  // described error and leaves content empty.
  if (Status written = file_system().write_atomic(path, updated); !written.ok())
    return refuse(500, written.error().describe());
  r.content = std::move(updated);
  return r;
}

}  // namespace kovra::workspace
