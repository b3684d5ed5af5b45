/*
 * Reads go straight through std::ifstream; writes are handed to file_system().write_atomic.
 * read_json_file builds the missing, damaged and ok states on top of read_file.
 */
#include "core/files.h"

#include "core/fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace kovra {

std::string_view strip_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only a hard read error counts; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

JsonFile read_json_file(const fs::path& path) {
  JsonFile result;
  std::error_code ec;
  // An error while checking also counts as missing.
  if (!fs::exists(path, ec)) return result;
  auto text = read_file(path);
  if (!text) {
    result.state = FileState::damaged;
    result.error = "cannot read file";
    return result;
  }
  // Checked before parsing, so an overly nested document is rejected without being parsed.
  if (!json_depth_within(*text)) {
    result.state = FileState::damaged;
    result.error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return result;
  }
  // A parse exception leaves value default and keeps its message as the error.
  try {
    result.value = Json::parse(strip_bom(*text));
    result.state = FileState::ok;
  } catch (const std::exception& e) {
    result.state = FileState::damaged;
    result.error = e.what();
  }
  return result;
}

Status write_text_file(const fs::path& path, std::string_view content, unsigned mode) {
  return file_system().write_atomic(path, content, mode);
}

Status write_json_file(const fs::path& path, const Json& value) {
  return file_system().write_atomic(path, dump_json(value, 2));
}

}  // namespace kovra
