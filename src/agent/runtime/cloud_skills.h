// The skill manuals the cloud service serves, as a read-only backend held in memory (never
// written to disk). Layout: "/" lists "/<name>/" per skill; "/<name>/" holds only
// "/<name>/SKILL.md". Built for one agent and then only read: threads may share it.
// ReadOnlySkillsBackend wraps it for the composite backend so that writes and edits under
// "/skills/" answer a clear error instead of failing the run.
#pragma once

#include "agent/runtime/backend.h"
#include "core/errors.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace kovra::agent::runtime {

// The skills cannot be loaded; fatal for a chat turn.
class CloudSkillsLoadError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class CloudSkillsBackend : public Backend {
 public:
  // skill name -> document bytes; `loaded_at` is the business-clock time of loading.
  CloudSkillsBackend(std::map<std::string, std::string> skills, std::string loaded_at);

  // GET <scheme://host[:port] of the gateway>/api/agent/skills with the bearer token. Throws
  // CloudSkillsLoadError with the message that says what failed.
  static std::shared_ptr<CloudSkillsBackend> load_from_cloud(const std::string& gateway_url,
                                                             const std::string& user_jwt,
                                                             std::chrono::milliseconds timeout);
  // The address load_from_cloud calls for a gateway URL (its path, query and fragment dropped).
  static std::string skills_url(const std::string& gateway_url);

  const std::map<std::string, std::string>& skills() const { return skills_; }

  std::vector<FileInfo> ls_info(std::string_view path) override;
  std::string read(std::string_view path, size_t offset = 0, size_t limit = kDefaultReadLimit) override;
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override;
  // Not offered: the skills come from the cloud only.
  WriteResult write(std::string_view path, std::string_view content) override;
  EditResult edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                  bool replace_all = false) override;

 private:
  const std::string* lookup(std::string_view path) const;
  std::map<std::string, std::string> skills_;  // sorted by name
  std::string loaded_at_;
};

inline constexpr const char* kSkillsNotWritable = "the skills source is read-only";

// Forwards everything but write and edit, which answer `message` (the application says where
// the model should write instead).
class ReadOnlySkillsBackend : public Backend {
 public:
  ReadOnlySkillsBackend(std::shared_ptr<Backend> inner, std::string message)
      : inner_(std::move(inner)), message_(std::move(message)) {}
  std::vector<FileInfo> ls_info(std::string_view path) override { return inner_->ls_info(path); }
  std::string read(std::string_view path, size_t offset = 0, size_t limit = kDefaultReadLimit) override {
    return inner_->read(path, offset, limit);
  }
  std::vector<FileDownload> download_files(const std::vector<std::string>& paths) override {
    return inner_->download_files(paths);
  }
  WriteResult write(std::string_view path, std::string_view) override { return {message_, std::string(path)}; }
  EditResult edit(std::string_view path, std::string_view, std::string_view, bool) override {
    return {message_, std::string(path), 0};
  }

 private:
  std::shared_ptr<Backend> inner_;
  std::string message_;
};

}  // namespace kovra::agent::runtime
