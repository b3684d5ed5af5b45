// Virtual file systems the agent's file tools work on. Paths are virtual, rooted at "/".
//   SandboxBackend    a real directory; nothing outside it is reachable ("..", absolute or
//                     drive paths and symbolic links that leave the root are refused).
//   CompositeBackend  routes paths under a prefix ("/skills/") to another backend with the
//                     prefix removed; everything else goes to the default backend.
// Errors are values: read() answers "<error>...</error>" texts, write/edit a non-empty `error`.
// Backends hold no mutable state of their own; threads may share them (the last writer of a
// sandbox file wins).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::agent::runtime {

struct FileInfo {
  std::string path;         // virtual; directories end in "/"
  bool is_dir = false;
  long long size = 0;
  std::string modified_at;  // business-clock ISO text
};

struct FileDownload {
  std::string path;
  std::optional<std::string> content;
  std::string error;  // "file_not_found" when there is no content
};

struct WriteResult {
  std::string error;
  std::string path;
  bool ok() const { return error.empty(); }
};

struct EditResult {
  std::string error;
  std::string path;
  int occurrences = 0;
  bool ok() const { return error.empty(); }
};

inline constexpr size_t kDefaultReadLimit = 2000;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<FileInfo> ls_info(std::string_view path) = 0;
  // Numbered lines of a window of the file (see number_lines), or an "<error>" text.
  virtual std::string read(std::string_view path, size_t offset = 0, size_t limit = kDefaultReadLimit) = 0;
  virtual WriteResult write(std::string_view path, std::string_view content) = 0;
  virtual EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                          bool replace_all = false) = 0;
  virtual std::vector<FileDownload> download_files(const std::vector<std::string>& paths) = 0;
};

// Lines (split at "\n") from `offset` (0-based), at most `limit`; each "%6d\t<line>" with its
// 1-based number, joined by "\n". When lines remain: "\n... (N more lines, use offset=M to read
// more)". Text that is not UTF-8 gives "<error>UnicodeDecodeError: ...</error>".
std::string number_lines(std::string_view text, size_t offset, size_t limit);

class SandboxBackend : public Backend {
 public:
  explicit SandboxBackend(std::filesystem::path root);  // the root is created when missing
  const std::filesystem::path& root() const { return root_; }

  // The real path of a virtual one; nullopt (with the reason) when it would leave the root.
  std::optional<std::filesystem::path> resolve(std::string_view virtual_path, std::string* error = nullptr) const;

  std::vector<FileInfo> ls_info(std::string_view path) override;
  std::string read(std::string_view path, size_t offset = 0, size_t limit = kDefaultReadLimit) override;
  // Refuses to overwrite an existing file: the model edits files it has read instead.
  WriteResult write(std::string_view path, std::string_view content) override;
  EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                  bool replace_all = false) override;
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override;

 private:
  std::filesystem::path root_;
};

class CompositeBackend : public Backend {
 public:
  // `routes`: prefix ("/skills/") -> backend. Longest prefix wins.
  CompositeBackend(std::shared_ptr<Backend> fallback,
                   std::vector<std::pair<std::string, std::shared_ptr<Backend>>> routes);

  std::vector<FileInfo> ls_info(std::string_view path) override;
  std::string read(std::string_view path, size_t offset = 0, size_t limit = kDefaultReadLimit) override;
  WriteResult write(std::string_view path, std::string_view content) override;
  EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                  bool replace_all = false) override;
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override;

 private:
  // The backend for a path and the path as that backend sees it, with the prefix to put back.
  struct Target {
    Backend* backend;
    std::string inner_path;
    std::string prefix;  // "" for the fallback, else the route prefix without its final "/"
  };
  Target route(std::string_view path) const;
  std::shared_ptr<Backend> fallback_;
  std::vector<std::pair<std::string, std::shared_ptr<Backend>>> routes_;
};

}  // namespace kovra::agent::runtime
