#include "cloud/time_zone.h"

#include "core/files.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::cloud {

namespace {

struct Zone {
  std::vector<int64_t> transitions;  // seconds since the epoch, ascending
  std::vector<int32_t> offsets;      // UTC offset in effect from each transition on
  int32_t initial_offset = 0;        // before the first transition
};

uint32_t be32(const std::string& d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}

int64_t be64(const std::string& d, size_t at) {
  return static_cast<int64_t>((uint64_t(be32(d, at)) << 32) | be32(d, at + 4));
}

// Reads the 64-bit block of a TZif file (version 2 or later). Debian ships the files with
// their transitions written out to 2037; later instants keep the last offset.
Zone parse_tzif(const std::string& d, const std::string& name) {
  auto bad = [&] { return std::runtime_error("time zone file unreadable: " + name); };
  auto header = [&](size_t at, uint32_t (&counts)[6]) {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) throw bad();
    for (int i = 0; i < 6; ++i) counts[i] = be32(d, at + 20 + 4 * i);
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  header(0, c);
  if (d[4] < '2') throw bad();
  size_t v1 = 44 + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  header(v1, c);
  const size_t timecnt = c[3], typecnt = c[4];
  size_t at = v1 + 44;
  if (typecnt == 0 || d.size() < at + timecnt * 9 + typecnt * 6) throw bad();
  Zone z;
  std::vector<uint8_t> idx(timecnt);
  for (size_t i = 0; i < timecnt; ++i) z.transitions.push_back(be64(d, at + 8 * i));
  at += timecnt * 8;
  for (size_t i = 0; i < timecnt; ++i) idx[i] = uint8_t(d[at + i]);
  at += timecnt;
  std::vector<int32_t> type_offsets(typecnt);
  for (size_t i = 0; i < typecnt; ++i) type_offsets[i] = static_cast<int32_t>(be32(d, at + 6 * i));
  for (size_t i = 0; i < timecnt; ++i) {
    if (idx[i] >= typecnt) throw bad();
    z.offsets.push_back(type_offsets[idx[i]]);
  }
  z.initial_offset = type_offsets[0];
  return z;
}

std::mutex g_mutex;                                         // guards g_zones
std::map<std::string, std::shared_ptr<const Zone>, std::less<>> g_zones;

std::shared_ptr<const Zone> zone(std::string_view name) {
  std::lock_guard lock(g_mutex);
  if (auto it = g_zones.find(name); it != g_zones.end()) return it->second;
  // zone names are our own constants; refuse anything that could leave the directory anyway
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/')
    throw std::runtime_error("bad time zone name: " + std::string(name));
  const char* dir = std::getenv("TZDIR");
  fs::path path = fs::path(dir && *dir ? dir : "/usr/share/zoneinfo") / std::string(name);
  auto data = read_file(path);
  if (!data) throw std::runtime_error("time zone not found: " + std::string(name));
  auto z = std::make_shared<const Zone>(parse_tzif(*data, std::string(name)));
  g_zones.emplace(std::string(name), z);
  return z;
}

}  // namespace

std::chrono::local_seconds zone_local_time(std::string_view name, clock::SysTime t) {
  auto z = zone(name);
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  int32_t offset = z->initial_offset;
  auto it = std::upper_bound(z->transitions.begin(), z->transitions.end(), secs);
  if (it != z->transitions.begin()) offset = z->offsets[size_t(it - z->transitions.begin()) - 1];
  return std::chrono::local_seconds{std::chrono::seconds{secs + offset}};
}

}  // namespace kovra::cloud
