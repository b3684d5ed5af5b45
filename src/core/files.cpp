#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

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
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

JsonFile read_json_file(const fs::path& path) {
  JsonFile result;
  std::error_code ec;
  if (!fs::exists(path, ec)) return result;
  auto text = read_file(path);
  if (!text) {
    result.state = FileState::damaged;
    result.error = "cannot read file";
    return result;
  }
  try {
    result.value = Json::parse(strip_bom(*text));
    result.state = FileState::ok;
  } catch (const std::exception& e) {
    result.state = FileState::damaged;
    result.error = e.what();
  }
  return result;
}

namespace {

std::string temp_name_for(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp-" << ::getpid() << "-" << counter++;
  return (path.parent_path() / name.str()).string();
}

}  // namespace

std::string write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  const std::string tmp = temp_name_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::string("open temporary file: ") + std::strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::string("flush: ") + std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::string("rename: ") + std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

std::string write_json_atomic(const fs::path& path, const Json& value) {
  return write_file_atomic(path, dump_json(value, 2));
}

}  // namespace kovra
