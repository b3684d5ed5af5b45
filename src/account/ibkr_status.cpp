/*
 * Formats status times at a fixed +08:00, builds the disconnected status, reads the status file
 * for readers and writes it for the sync thread. On reading, a snapshot whose time carries an
 * offset and is older than kStaleAfter is re-marked as stale. On writing, the data goes to a .tmp
 * file that is renamed over the target, and the rename is retried only while a reader holds the
 * file. The two asset tests read numbers leniently: a missing or non-numeric field counts as 0.
 */
#include "account/ibkr_status.h"

#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace kovra::account {

namespace {

auto logger() { return log::get("ibkr"); }

// Only an offset makes the age meaningful; a bare local time is left as it is.
bool has_offset(std::string_view iso) {
  // The first ten characters are taken as the date, so only the text after them is searched for Z
  // or a sign; the hyphens inside the date do not count as an offset.
  if (iso.size() <= 10) return false;
  return iso.substr(10).find_first_of("Zz+-") != std::string_view::npos;
}

// A reader holding the file open refuses the rename with a permission error (Windows).
bool refused_by_reader(const Error& e) {
  // Matches only when the cause text equals the strerror text of EACCES or EPERM exactly.
  return e.kind == ErrorKind::io_failure &&
         (e.cause == std::strerror(EACCES) || e.cause == std::strerror(EPERM));
}

double number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

std::string status_time(clock::SysTime t) {
  using namespace std::chrono;
  // The instant is shifted by the fixed Beijing offset before it is split into calendar fields, so
  // the output does not depend on the machine's time zone. Flooring to microseconds gives the six
  // fraction digits.
  auto local = floor<microseconds>(t) + clock::kBeijingOffset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+08:00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

Json disconnected_status(const std::string& message, clock::SysTime t) {
  return Json{{"connected", false},         {"message", message},         {"update_time", status_time(t)},
              {"asset", nullptr},           {"positions", Json::array()}, {"quotes", Json::object()},
              {"orders", Json::array()},    {"trades", Json::array()}};
}

Json load_ibkr_status() { return load_ibkr_status(paths::ibkr_status_path()); }

Json load_ibkr_status(const fs::path& path) {
  JsonFile file = read_json_file(path);
  // A missing file and an unreadable or non-object file are told apart, with a different message
  // for each.
  if (file.state == FileState::missing) return Json{{"connected", false}, {"message", kNotStartedMessage}};
  if (!file.ok() || !file.value.is_object()) {
    return Json{{"connected", false}, {"message", kReadFailedMessage}};
  }
  Json data = std::move(file.value);
  auto it = data.find("update_time");
  if (it != data.end() && it->is_string()) {
    std::string stored = it->get<std::string>();
    clock::SysTime written;
    // A time without an offset, or one that fails to parse, leaves the data exactly as stored,
    // including connected true. Only an offset-bearing, parsed time more than 90 s old flips it.
    if (has_offset(stored) && clock::parse_iso(stored, written) && clock::now() - written > kStaleAfter) {
      data["connected"] = false;
      data["stale"] = true;
      data["snapshot_time"] = stored;
      data["message"] = kStaleMessage;
    }
  }
  return data;
}

void default_retry_wait(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool write_ibkr_status(const Json& status) { return write_ibkr_status(paths::ibkr_status_path(), status); }

bool write_ibkr_status(const fs::path& path, const Json& status, const RetryWait& wait) {
  fs::path tmp = path;
  tmp += ".tmp";
  FileSystem& files = file_system();
  // If writing the tmp file fails, the target file is not touched.
  if (Status s = files.write_atomic(tmp, dump_json(status, 2)); !s.ok()) {
    logger()->warn("[IBKR] 写状态文件失败: {}", s.error().describe());
    return false;
  }
  constexpr int kAttempts = 6;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Status s = files.rename_replace(tmp, path);
    if (s.ok()) return true;
    // Any rename failure other than a reader's refusal removes the tmp file and gives up at once,
    // without waiting.
    if (!refused_by_reader(s.error())) {
      (void)files.remove(tmp);
      logger()->warn("[IBKR] 写状态文件失败: {}", s.error().describe());
      return false;
    }
    // Waits are 200, 400, … 1200 ms, and the sixth wait still runs before giving up, so a write
    // refused every time sleeps 4.2 s in total.
    wait(std::chrono::milliseconds(200 * attempt));
    if (attempt == kAttempts) {
      (void)files.remove(tmp);
      logger()->warn("[IBKR] 状态文件被占用, 本轮跳过写入: {}", s.error().describe());
    }
  }
  return false;
}

bool asset_all_zero(const Json& asset) {
  // A non-object asset, null included, counts as all zero.
  if (!asset.is_object()) return true;
  for (const char* key : {"total_asset", "cash", "market_value", "frozen_cash"}) {
    if (number(asset, key) != 0.0) return false;
  }
  return true;
}

bool cash_unavailable(const Json& asset, const Json& positions) {
  if (!asset.is_object() || !positions.is_array() || positions.empty()) return false;
  // Cash 0 and frozen_cash 0 with one position give true; with no positions the result is false
  // whatever the cash.
  return number(asset, "cash") + number(asset, "frozen_cash") == 0.0;
}

}  // namespace kovra::account
