// The POSIX side of core/platform.h (Linux; macOS where it differs).
#include "core/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kovra::platform {

namespace fs = std::filesystem;

// With SIGPIPE ignored, a write to a closed connection fails with EPIPE instead of ending the
// process.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  // a write over the file-size limit then fails with its error and is answered, instead of
  // killing the server
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// The arguments are already narrow bytes and are copied as given.
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

fs::path executable_path() {
  std::error_code ec;
  // Read through /proc/self/exe; the result is an empty path when that link cannot be read.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::optional<fs::path> system_home_dir() {
  // A non-empty HOME wins; otherwise the password database entry of the real user id.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::vector<std::string> folder_opener(const fs::path& folder) {
#ifdef __APPLE__
  return {"open", folder.string()};
#else
  return {"xdg-open", folder.string()};
#endif
}

std::vector<std::string> browser_opener(const std::string& url) {
#ifdef __APPLE__
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

// POSIX names are plain bytes, so the UTF-8 name is returned as it is and a value is always
// present.
std::optional<std::string> narrow_path(const fs::path& p) { return p.string(); }

fs::file_status symlink_status(const fs::path& p, std::error_code& ec) { return fs::symlink_status(p, ec); }

bool is_link(const fs::path& p) {
  std::error_code ec;
  // The final link is not followed; on an error the status is not a symlink, so the answer is
  // false.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool is_link(const fs::directory_entry& entry) {
  std::error_code ec;
  // Uses the type the directory listing already gave where available, without another lookup.
  return entry.is_symlink(ec);
}

fs::path canonical(const fs::path& p, std::error_code& ec) { return fs::canonical(p, ec); }

fs::path weakly_canonical(const fs::path& p, std::error_code& ec) { return fs::weakly_canonical(p, ec); }

void remove_all(const fs::path& p, std::error_code& ec) { fs::remove_all(p, ec); }

}  // namespace kovra::platform
