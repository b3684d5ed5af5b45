/*
 * Computes the executable's directory, whether the packaged marker sits beside it, and the
 * version, each once into a function-local static, so later changes on disk are not seen until
 * restart. Only a packaged build reads version.txt.
 */
#include "core/version.h"

#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"


namespace kovra::version {

std::filesystem::path executable_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path exe = platform::executable_path();
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
  }();
  return dir;
}

bool is_packaged_build() {
  static const bool packaged = [] {
    std::error_code ec;
    // An error while checking counts as no marker.
    return std::filesystem::exists(executable_dir() / kPackagedMarker, ec);
  }();
  return packaged;
}

std::string app_version() {
  static const std::string version = [] {
    std::string v = kBuiltinVersion;
    if (!is_packaged_build()) return v;
    if (auto content = read_file(executable_dir() / "version.txt")) {
      std::string trimmed = text::trim(strip_bom(*content));
      // A blank or non-UTF-8 version.txt keeps the built-in version.
      if (!trimmed.empty() && text::is_valid_utf8(trimmed)) v = trimmed;
    }
    return v;
  }();
  return version;
}

std::string header_value() { return is_packaged_build() ? app_version() : std::string(); }

}  // namespace kovra::version
