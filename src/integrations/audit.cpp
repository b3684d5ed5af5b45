/*
 * Appends one compact JSON record per line to the user's audit.log and reads the newest records
 * back. Writing turns every failure into a line on standard error. Reading takes only the tail of
 * a large file and drops the partial first line and any invalid UTF-8. It then skips lines that do
 * not parse and keeps a sliding window of the last records.
 */
#include "integrations/audit.h"

#include "core/clock.h"
#include "core/paths.h"
#include "core/text.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace kovra::integrations {

using text::trim;
using text::is_valid_utf8;
using text::sanitize_utf8;
using text::replace_all;
using text::split_lines;
using text::truncate;

namespace {

std::filesystem::path audit_path(std::string_view user_id) {
  return paths::integrations_root(user_id) / "audit.log";
}

// Drops bytes that are not valid UTF-8 (a tail read may begin inside a character).
std::string drop_invalid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return replace_all(sanitize_utf8(bytes), "\xEF\xBF\xBD", "");
}

}  // namespace

void audit_log(std::string_view user_id, const AuditEntry& entry) {
  try {
    Json tools = Json::array();
    for (const auto& t : entry.tools) tools.push_back(t);
    const Json record = {
        {"ts", std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count()},
        {"channel", entry.channel},
        {"open_id", entry.open_id},
        {"display", entry.display},
        {"text", truncate(entry.text, kAuditTextChars)},
        {"outcome", entry.outcome},
        {"tools", std::move(tools)},
        {"note", entry.note}};
    // Indent -1 gives one compact line, so a record never spans lines; the replace handler keeps
    // invalid UTF-8 in a field from throwing and losing the record.
    const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const auto path = audit_path(user_id);
    // Checked before the open, which creates the file, so permissions are narrowed only on a file
    // this call creates.
    const bool fresh = !std::filesystem::exists(path);
    // Appends are not locked against each other: each is one write of a whole short line.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) throw std::runtime_error("cannot open " + path.filename().string());
    if (fresh) {
      std::error_code ec;  // the log holds message texts: the user's own account only
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   ec);
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Closing flushes; a failed flush sets the stream's error state and is reported as a short
    // write.
    out.close();
    if (!out) throw std::runtime_error("short write");
  } catch (const std::exception& e) {
    std::cerr << "[integrations.audit] write failed: " << e.what() << std::endl;
  }
}

Json read_recent_audit(std::string_view user_id, size_t limit) {
  // A limit of 0 is raised to 1.
  if (limit < 1) limit = 1;
  Json out = Json::array();
  try {
    const auto path = audit_path(user_id);
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    // For example, a 6 MiB file is read from offset 5 MiB, that is, its last kAuditTailBytes; a
    // file up to kAuditTailThreshold is read whole.
    const bool tail = size > kAuditTailThreshold;
    if (tail) in.seekg(static_cast<std::streamoff>(size - kAuditTailBytes));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (tail) {
      // The seek lands inside a line, so everything up to the first newline is dropped; a tail
      // with no newline yields nothing.
      const size_t nl = bytes.find('\n');
      bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
    }
    std::deque<Json> last;
    for (const auto& line : split_lines(drop_invalid_utf8(bytes))) {
      if (trim(line).empty()) continue;
      // Parsing without exceptions marks a broken line as discarded, so a bad line skips only
      // itself.
      Json record = Json::parse(line, nullptr, false);
      if (record.is_discarded()) continue;
      last.push_back(std::move(record));
      // Keeps only the newest `limit` records: with limit 2 over A, B and C, the deque holds B and
      // C, and the reversed copy below returns C then B.
      if (last.size() > limit) last.pop_front();
    }
    for (auto it = last.rbegin(); it != last.rend(); ++it) out.push_back(std::move(*it));
  } catch (const std::exception&) {
    // Any exception gives an empty array, not the records gathered so far.
    return Json::array();
  }
  return out;
}

}  // namespace kovra::integrations
