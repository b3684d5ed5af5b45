// File helpers used by every store: reads that tell missing from damaged, and atomic writes
// (temporary file in the same directory, flush, fsync, rename; the temporary is removed on
// failure) so that a crash never leaves a half-written file. Stateless; any thread may call.
#pragma once

#include "core/json.h"
#include "core/status.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace fs = std::filesystem;

enum class FileState { missing, damaged, ok };

struct JsonFile {
  FileState state = FileState::missing;
  Json value;         // the parsed document when state == ok
  std::string error;  // what went wrong when state == damaged
  bool ok() const { return state == FileState::ok; }
};

// Reads and parses a JSON file; a leading UTF-8 byte-order mark is accepted.
JsonFile read_json_file(const fs::path& path);

// Whole file as bytes; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Writes the document two-space indented with non-ASCII unescaped, atomically, through
// file_system() (core/fs.h; bytes: file_system().write_atomic).
Status write_json_file(const fs::path& path, const Json& value);

// Writes the bytes atomically through file_system(); `mode` is given to the temporary file at
// creation (0600 for credentials: never readable by others).
Status write_text_file(const fs::path& path, std::string_view content, unsigned mode = 0644);

// Strips a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

}  // namespace kovra
