// Reads a zip archive (stored and deflated entries, no ZIP64) whole into memory and checks
// every entry's CRC-32. Enough for a release archive of a few tens of MB. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::updater {

struct ZipEntry {
  std::string name;  // as stored: '/' separated, UTF-8
  bool is_dir = false;
  std::string content;
};

// The entries of `archive`, or nullopt with `error` set when it is damaged or uses a feature
// this reader lacks (encryption, another compression method, ZIP64).
std::optional<std::vector<ZipEntry>> read_zip(const std::string& archive, std::string& error);

// True when `name` stays inside the folder it is extracted to: relative, no ".." component,
// no drive letter, no backslash tricks.
bool is_safe_entry_name(const std::string& name);

}  // namespace kovra::updater
