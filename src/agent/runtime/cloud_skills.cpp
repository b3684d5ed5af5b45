/*
 * Serves skill manuals fetched once from the cloud as an in-memory, read-only file tree.
 * load_from_cloud derives the skills address from the gateway origin and GETs it with a bearer
 * token. It then checks, in turn, the transport, the HTTP status, the JSON depth and parse, the
 * business code, and a non-empty skills object. Finally it base64-decodes each entry into a
 * name-to-text map. The backend methods map paths onto that map: listing the root, listing one
 * skill, and reading or downloading "<name>/SKILL.md". write and edit always answer
 * kSkillsNotWritable.
 */
#include "agent/runtime/cloud_skills.h"

#include "core/clock.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "http/client.h"

namespace kovra::agent::runtime {

CloudSkillsBackend::CloudSkillsBackend(std::map<std::string, std::string> skills, std::string loaded_at)
    : skills_(std::move(skills)), loaded_at_(std::move(loaded_at)) {}

std::string CloudSkillsBackend::skills_url(const std::string& gateway_url) {
  size_t scheme = gateway_url.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t host_end = gateway_url.find_first_of("/?#", host_start);
  std::string origin = gateway_url.substr(0, host_end);
  return origin + "/api/agent/skills";
}

std::shared_ptr<CloudSkillsBackend> CloudSkillsBackend::load_from_cloud(const std::string& gateway_url,
                                                                        const std::string& user_jwt,
                                                                        std::chrono::milliseconds timeout) {
  const std::string url = skills_url(gateway_url);
  http::ClientRequest req;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + user_jwt);
  // One value bounds connecting, reading and the whole request.
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  req.total_timeout = timeout;
  auto res = http::fetch(req);
  if (!res.ok()) {
    std::string type = res.error == http::ClientError::connect   ? "ConnectError"
                       : res.error == http::ClientError::timeout ? "TimeoutError"
                                                                 : "TransportError";
    throw CloudSkillsLoadError("拉 SKILL 失败 (网络): " + url + " — " + type + ": " + res.error_message);
  }
  if (res.status != 200)
    throw CloudSkillsLoadError("拉 SKILL 失败 (HTTP " + std::to_string(res.status) + "): " + url +
                               " — body: " + text::truncate(res.body, 200));
  Json body;
  // The depth check runs before Json::parse, so an over-deep body is refused before any parsing.
  if (!json_depth_within(res.body))
    throw CloudSkillsLoadError("拉 SKILL 失败 (JSON 解析): 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层");
  try {
    body = Json::parse(res.body);
  } catch (const std::exception& e) {
    throw CloudSkillsLoadError(std::string("拉 SKILL 失败 (JSON 解析): ") + e.what());
  }
  Json code = body.is_object() && body.contains("code") ? body["code"] : Json();
  // Only an integer code of 200 passes; a string "200" or a missing code fails. An absent code or
  // msg is shown as "None".
  if (!(code.is_number_integer() && code.get<long long>() == 200)) {
    std::string code_text = code.is_null() ? "None" : code.is_string() ? code.get<std::string>() : dump_json(code);
    Json msg = body.is_object() && body.contains("msg") ? body["msg"] : Json();
    std::string msg_text = msg.is_null() ? "None" : msg.is_string() ? msg.get<std::string>() : dump_json(msg);
    throw CloudSkillsLoadError("拉 SKILL 失败 (业务错误 code=" + code_text + "): " + msg_text);
  }
  const Json* skills = nullptr;
  if (body.contains("data") && body["data"].is_object() && body["data"].contains("skills") &&
      body["data"]["skills"].is_object())
    skills = &body["data"]["skills"];
  // A missing, non-object or empty data.skills is fatal.
  if (!skills || skills->empty())
    throw CloudSkillsLoadError("云端返回 skills 为空 — 服务端 agents/skills/ 目录可能没文件");

  auto logger = log::get("deepagents");
  std::map<std::string, std::string> docs;
  for (auto it = skills->begin(); it != skills->end(); ++it) {
    const Json& entry = it.value();
    bool has_text = entry.is_object() && entry.contains("content") && entry["content"].is_string();
    auto decoded = has_text ? encoding::base64_decode(entry["content"].get<std::string>()) : std::nullopt;
    // An entry whose content is not a string, or does not decode, is logged and skipped, so one
    // bad skill does not fail the load. Only when none decode does the load fail.
    if (!decoded) {
      logger->warn("[CloudSkillsBackend] skill {} base64 解码失败: {}", it.key(),
                   has_text ? "invalid base64" : "content is not a text");
      continue;
    }
    docs[it.key()] = std::move(*decoded);
  }
  if (docs.empty()) throw CloudSkillsLoadError("所有 skill 都 base64 解码失败 — 服务端编码异常");
  std::vector<std::string> names;
  for (const auto& [name, _] : docs) names.push_back(name);
  logger->info("[CloudSkillsBackend] 从云端拉了 {} 份 SKILL: {}", docs.size(), text::join(names, ", "));
  // The load time is stamped once and shown as the time of every listed entry.
  return std::make_shared<CloudSkillsBackend>(std::move(docs), clock::now_iso());
}

const std::string* CloudSkillsBackend::lookup(std::string_view path) const {
  // exactly "<name>/SKILL.md", surrounding slashes aside
  std::string p(path);
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  // After trimming outer slashes, the path must split into exactly two parts with "SKILL.md"
  // second. "/pdf/SKILL.md/" matches skill "pdf", but "pdf" and "pdf/a/SKILL.md" do not.
  auto parts = text::split(p, "/");
  if (parts.size() != 2 || parts[1] != "SKILL.md") return nullptr;
  auto it = skills_.find(parts[0]);
  return it == skills_.end() ? nullptr : &it->second;
}

std::vector<FileInfo> CloudSkillsBackend::ls_info(std::string_view path) {
  std::vector<FileInfo> out;
  std::string p(path);
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The root (also "" or "///") lists one directory per skill, in name order, with size 0.
  if (p.empty()) {
    for (const auto& [name, _] : skills_) out.push_back({"/" + name + "/", true, 0, loaded_at_});
    return out;
  }
  // A deeper path is judged by its first segment alone: "/pdf/other" still lists "/pdf/SKILL.md".
  // An unknown skill gives an empty list.
  std::string name = p.substr(0, p.find('/'));
  auto it = skills_.find(name);
  if (it == skills_.end()) return out;
  out.push_back({"/" + name + "/SKILL.md", false, static_cast<long long>(it->second.size()), loaded_at_});
  return out;
}

std::string CloudSkillsBackend::read(std::string_view path, size_t offset, size_t limit) {
  const std::string* doc = lookup(path);
  // A missing file is reported in the returned text, not thrown. number_lines applies offset and
  // limit to a found document.
  if (!doc) return "<error>file_not_found: " + std::string(path) + "</error>";
  return number_lines(*doc, offset, limit);
}

std::vector<FileDownload> CloudSkillsBackend::download_files(const std::vector<std::string>& paths) {
  std::vector<FileDownload> out;
  for (const auto& p : paths) {
    const std::string* doc = lookup(p);
    // Gives one result per requested path, in request order. A miss carries no content and the
    // error "file_not_found".
    if (doc) out.push_back({p, *doc, ""});
    else out.push_back({p, std::nullopt, "file_not_found"});
  }
  return out;
}

// Always refuses with kSkillsNotWritable and the path, whatever the content.
WriteResult CloudSkillsBackend::write(std::string_view path, std::string_view) {
  return {kSkillsNotWritable, std::string(path)};
}

EditResult CloudSkillsBackend::edit(std::string_view path, std::string_view, std::string_view, bool) {
  return {kSkillsNotWritable, std::string(path), 0};
}

}  // namespace kovra::agent::runtime
