/*
 * Keeps one replaceable source of the current instant and derives every UTC+08:00 wall-clock
 * value, date and ISO string from it. beijing_now_naive, beijing_today and now_iso all go through
 * now(), so a test source moves them together. The parsers convert text back, reading a missing
 * offset as +08:00.
 */
#include "core/clock.h"

#include <cstdio>
#include <mutex>

namespace kovra::clock {

namespace {
std::mutex g_mutex;                       // guards g_source
std::function<SysTime()> g_source;        // empty: the machine clock
}  // namespace

SysTime now() {
  {
    std::lock_guard lock(g_mutex);
    // The source runs while g_mutex is held, so it must not call now() or set_now_source(), which
    // would lock the mutex a second time.
    if (g_source) return g_source();
  }
  return std::chrono::system_clock::now();
}

void set_now_source(std::function<SysTime()> source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
}

LocalSeconds beijing_now_naive() {
  auto secs = std::chrono::floor<std::chrono::seconds>(now());
  // Floors to whole seconds, then adds eight hours: 23:30:15.7 UTC reads as 07:30:15 of the next
  // day.
  return LocalSeconds{secs.time_since_epoch() + kBeijingOffset};
}

std::chrono::year_month_day beijing_today() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(beijing_now_naive())};
}

std::string to_iso(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalSeconds local{secs.time_since_epoch() + kBeijingOffset};
  // The day is floored from the shifted value, so date and time of day both follow UTC+08:00; hms
  // takes the remainder of that day.
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{local - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+08:00", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::string now_iso() { return to_iso(now()); }

std::string format_date(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return buf;
}

bool parse_date(std::string_view s, std::chrono::year_month_day& out) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Length and dash positions are checked first, so a one-digit month or day fails here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (std::sscanf(std::string(s).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return false;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Rejects fields out of range, such as month 13 or a 30th of February.
  if (!ymd.ok()) return false;
  out = ymd;
  return true;
}

bool parse_iso(std::string_view s, SysTime& out) {
  std::string str(s);
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int consumed = 0;
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3) return false;
  size_t pos = static_cast<size_t>(consumed);
  // The time part is optional: a date alone means midnight at the default +08:00.
  if (pos < str.size() && (str[pos] == 'T' || str[pos] == ' ')) {
    int c2 = 0;
    if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d%n", &h, &mi, &c2) != 2) return false;
    pos += 1 + static_cast<size_t>(c2);
    if (pos < str.size() && str[pos] == ':') {
      int c3 = 0;
      if (std::sscanf(str.c_str() + pos + 1, "%2d%n", &sec, &c3) != 1) return false;
      pos += 1 + static_cast<size_t>(c3);
      // Fraction digits are skipped, so the result is truncated to whole seconds.
      if (pos < str.size() && str[pos] == '.') {
        ++pos;
        while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) ++pos;
      }
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                  std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return false;
  std::chrono::minutes offset = kBeijingOffset;
  if (pos < str.size()) {
    char c = str[pos];
    if (c == 'Z' || c == 'z') {
      offset = std::chrono::minutes{0};
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0;
      // "+08" alone is accepted with minutes left at 0; "-05:30" gives minus 330 minutes.
      if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d", &oh, &om) < 1) return false;
      offset = std::chrono::minutes{(oh * 60 + om) * (c == '-' ? -1 : 1)};
    } else {
      return false;
    }
  }
  auto local = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
               std::chrono::seconds{sec};
  // Fields are summed as if UTC, then the offset is subtracted: 15:30 at +08:00 becomes 07:30 UTC,
  // the same instant as "07:30Z".
  out = SysTime{std::chrono::duration_cast<SysTime::duration>((local - offset).time_since_epoch())};
  return true;
}

double unix_seconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace kovra::clock
