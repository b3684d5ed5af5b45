// Fuzz target for what the archivist reads from the model: the lenient extraction of the judge's
// JSON and the normalisation of its actions, the tag extraction, and the key and file-name rules
// every judged action must pass before it may touch the disk. Any input must be read without a
// crash or a sanitizer report; every kept action must have the seven fields, and a key or file
// name the rules accept must be one plain segment that cannot climb out of a directory.
#include "archivist/auto_tagger.h"
#include "archivist/judge.h"
#include "archivist/writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kovra;

namespace {

void check_names(const std::string& key, const std::string& file) {
  if (auto k = archivist::parse_project_key(key)) {
    if (k->dir_name.empty() || k->dir_name == "." || k->dir_name == ".." ||
        k->dir_name.find_first_of("/\\") != std::string::npos)
      std::abort();
  }
  if (archivist::valid_file_name(file)) {
    if (file.find_first_of("/\\") != std::string::npos) std::abort();
    std::string trimmed = file;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
    if (trimmed == "..") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto r = archivist::extract_actions(text);
  if (r.ok()) {
    const Json& actions = (*r)["actions"];
    if (!actions.is_array()) std::abort();
    for (const Json& a : actions) {
      if (a.size() != 7 || !a["content"].is_string() || !a["confidence"].is_number_integer()) std::abort();
      check_names(a["key"].get<std::string>(), a["file"].get<std::string>());
    }
  }
  Json tags = archivist::extract_tags(text);
  if (!tags.is_array()) std::abort();

  // The raw input split in two as a key and a file name.
  const size_t cut = text.find('\n');
  check_names(std::string(text.substr(0, cut)), cut == std::string_view::npos ? "" : std::string(text.substr(cut + 1)));
  return 0;
}
