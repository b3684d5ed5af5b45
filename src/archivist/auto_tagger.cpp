/*
 * Fills in tags for stock projects that have never been tagged. list_untagged_stocks finds stock
 * folders whose metadata has neither tags nor auto_tagged_at. auto_tag_project reads a few
 * Markdown notes from the folder, and call_tagger sends them with the tag dictionary to the
 * gateway's chat completions endpoint and filters the reply through normalize_tags before the tags
 * and timestamps are written back into the metadata. run_tag_cycle drives this for the user named
 * in the request token across the live and sim modes, and start_auto_tagger repeats cycles on a
 * background thread whose pauses end on stop. The metadata file is the only record of progress
 * between cycles.
 */
#include "archivist/auto_tagger.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/client.h"
#include "server/start_hooks.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"
#include "workspace/tag_dictionary.h"

#include <algorithm>

namespace kovra::archivist {

namespace {

namespace stdfs = std::filesystem;

// A project contributes at most 4 files to the prompt, and each file is cut to 3000 characters.
constexpr size_t kMaxBlocks = 4;
constexpr size_t kBlockChars = 3000;

auto logger() { return log::get("auto_tag"); }

// Every tagging failure is reported as an unavailable error.
Error tag_error(std::string message) { return Error::unavailable(std::move(message)); }

// Adds one line per dimension in the form "- name: tag1 / tag2". An entry that is not an object,
// has no name, or has no string tags is left out, and non-string tags are dropped. Without a
// "dimensions" array the prompt ends at its header with no tags listed.
std::string system_prompt(const Json& dictionary) {
  std::string s =
      "你是股票打标签助手. 任务: 根据给出的资料, 从下面的标签词表里为这只股票挑选最贴切的标签.\n"
      "严格规则:\n"
      "1. 只能使用词表里原样出现的标签, 不许造新词, 不许用同义词或改写 (例如词表里是 \"高股息\", 就只能写 \"高股息\").\n"
      "2. 每个维度最多选一个标签; 资料无法判断的维度就不选.\n"
      "3. 只输出 JSON, 格式为 {\"tags\": [\"标签1\", \"标签2\"]}, 不要任何解释.\n"
      "\n标签词表 (按维度):";
  if (dictionary.contains("dimensions") && dictionary["dimensions"].is_array()) {
    for (const Json& dim : dictionary["dimensions"]) {
      if (!dim.is_object()) continue;
      const std::string name = json_string(dim, "name");
      std::vector<std::string> tags;
      if (dim.contains("tags") && dim["tags"].is_array())
        for (const Json& t : dim["tags"])
          if (t.is_string()) tags.push_back(t.get<std::string>());
      if (name.empty() || tags.empty()) continue;
      s += "\n- " + name + ": " + text::join(tags, " / ");
    }
  }
  return s;
}

// With no notes the model is told to rely on general knowledge and to tag sparingly. Otherwise
// each note follows a header line carrying its file name.
std::string user_prompt(const std::string& label, const std::vector<MarkdownBlock>& blocks) {
  std::string s = "股票: " + label + "\n";
  if (blocks.empty()) return s + "(暂无文字资料, 只能凭股票本身常识判断, 拿不准就少打或不打)\n";
  s += "以下是这只股票已有的资料:\n";
  for (const auto& b : blocks)
    s += "===== " + b.file_name + " =====\n" + text::truncate(b.text, kBlockChars) + "\n";
  return s;
}

// This is the sort key for notes: names containing the trading-plan word come first (0), then
// names containing the observation word (1), then everything else (2).
int rank(const std::string& name) {
  if (text::contains(name, "交易计划")) return 0;
  if (text::contains(name, "个股观察") || text::contains(name, "观察")) return 1;
  return 2;
}

// Keeps only regular .md files (case-insensitive, at least one character before the extension)
// that lie inside dir and whose names start with neither '_' nor a temporary pattern. A directory
// that cannot be listed yields no blocks.
std::vector<MarkdownBlock> read_blocks(const stdfs::path& dir) {
  std::vector<std::string> names;
  auto entries = file_system().list_dir(dir);
  if (!entries) return {};
  for (const DirEntry& e : *entries) {
    if (e.is_dir || e.name.starts_with('_') || is_temporary_name(e.name)) continue;
    if (e.name.size() < 4 || text::to_lower_ascii(e.name.substr(e.name.size() - 3)) != ".md") continue;
    std::error_code ec;
    if (!workspace::lies_inside(dir, dir / e.name) || !stdfs::is_regular_file(dir / e.name, ec)) continue;
    names.push_back(e.name);
  }
  // stable_sort keeps the listing order among names of equal rank.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::vector<MarkdownBlock> blocks;
  // Only the first kMaxBlocks names are tried. An unreadable or non-UTF-8 file is skipped without
  // taking the next name in its place, so fewer than four blocks can come back.
  for (size_t i = 0; i < names.size() && i < kMaxBlocks; ++i) {
    auto content = read_file(dir / names[i]);
    if (!content || !text::is_valid_utf8(*content)) continue;
    blocks.push_back({names[i], std::move(*content)});
  }
  return blocks;
}

// Splits at the first dash and puts the name first, so "AAPL.US-Apple" becomes "Apple (AAPL.US)".
// A name with no dash, or with the dash first or last, is returned unchanged.
std::string stock_label(const std::string& dir_name) {
  auto dash = dir_name.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= dir_name.size()) return dir_name;
  return dir_name.substr(dash + 1) + " (" + dir_name.substr(0, dash) + ")";
}

// The stock project directory named by the key, when it exists inside the projects root.
std::optional<stdfs::path> stock_dir(const std::string& user_id, const std::string& mode,
                                     const std::string& key) {
  // The key must start with "stocks/" and name something after it; resolve_inside keeps the result
  // under the projects root.
  if (!key.starts_with("stocks/")) return std::nullopt;
  const std::string name = key.substr(7);
  if (name.empty()) return std::nullopt;
  auto dir = workspace::resolve_inside(paths::projects_root(user_id, mode), "stocks/" + name);
  std::error_code ec;
  if (!dir || !stdfs::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

// The text is trimmed first. When an opening and a closing ``` are both present, only the text
// between them is kept, minus a leading "json" tag in any case. Everything before the first '{'
// and after the last '}' is then cut. For example 'Sure: {"tags":["A",1]} ok' yields ["A"]. A
// parse failure, a non-object, or a missing tags array yields [].
Json extract_tags(std::string_view content) {
  std::string s = text::trim(content);
  if (s.empty()) return Json::array();
  if (size_t open = s.find("```"); open != std::string::npos) {
    size_t start = open + 3;
    if (s.size() >= start + 4 && text::to_lower_ascii(s.substr(start, 4)) == "json") start += 4;
    if (size_t close = s.find("```", start); close != std::string::npos)
      s = text::trim(std::string_view(s).substr(start, close - start));
  }
  if (!s.starts_with('{'))
    if (size_t brace = s.find('{'); brace != std::string::npos) s.erase(0, brace);
  if (size_t last = s.rfind('}'); last != std::string::npos) s.resize(last + 1);
  auto doc = parse_json(s);
  Json out = Json::array();
  if (!doc || !doc->is_object() || !doc->contains("tags") || !(*doc)["tags"].is_array()) return out;
  for (const Json& t : (*doc)["tags"])
    if (t.is_string()) out.push_back(t);
  return out;
}

Result<Json> call_tagger(const std::string& gateway_url, const std::string& user_token,
                         const std::string& project_key, const std::string& label,
                         const std::vector<MarkdownBlock>& blocks, const Json& dictionary,
                         std::chrono::milliseconds timeout) {
  if (gateway_url.empty()) return tag_error("gateway_url empty");
  if (user_token.empty()) return tag_error("user_jwt empty");
  std::string base = gateway_url;
  while (base.ends_with('/')) base.pop_back();
  Json body{{"messages", Json::array({Json{{"role", "system"}, {"content", system_prompt(dictionary)}},
                                      Json{{"role", "user"}, {"content", user_prompt(label, blocks)}}})},
            {"max_tokens", 512},
            {"temperature", 0.1},
            {"stream", false},
            {"session_id", "autotag:" + project_key}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + user_token},
                 {"X-Kovra-Task", "auto_tag"},
                 {"X-Kovra-Thinking", "disabled"}};
  req.body = dump_json(body);
  req.send_body = true;
  req.read_timeout = timeout;
  req.total_timeout = timeout;
  http::ClientResponse res = http::fetch(req);
  if (!res.ok()) return tag_error("gateway request error: " + res.error_message);
  if (res.status != 200)
    return tag_error("gateway HTTP " + std::to_string(res.status) + ": " + text::truncate(res.body, 200));
  auto parsed = parse_json(res.body);
  const Json* content = nullptr;
  if (parsed && parsed->is_object() && parsed->contains("choices") && (*parsed)["choices"].is_array() &&
      !(*parsed)["choices"].empty()) {
    const Json& choice = (*parsed)["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content"))
      content = &choice["message"]["content"];
  }
  if (!content) return tag_error("gateway resp shape: " + text::truncate(res.body, 200));
  // Non-string content is treated as an empty tag list rather than an error. The dictionary filter
  // runs either way.
  Json tags = content->is_string() ? extract_tags(content->get<std::string>()) : Json::array();
  return workspace::normalize_tags(tags, dictionary);
}

// An exception while resolving the stocks root is logged and yields no keys, and so does a root
// that cannot be listed. A metadata file that is neither ok nor damaged still lists its folder.
std::vector<std::string> list_untagged_stocks(const std::string& user_id, const std::string& mode) {
  std::vector<std::string> keys;
  stdfs::path root;
  try {
    root = paths::projects_stocks_root(user_id, mode);
  } catch (const std::exception& e) {
    logger()->warn("[auto_tag] 解析项目目录失败 {}:{}: {}", user_id, mode, e.what());
    return keys;
  }
  auto entries = file_system().list_dir(root);
  if (!entries) return keys;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir || is_temporary_name(e.name)) continue;
    JsonFile meta = read_json_file(root / e.name / workspace::kMetaFileName);
    if (meta.state == FileState::damaged || (meta.ok() && !meta.value.is_object())) {
      // A damaged metadata file is never replaced by a tagged one: it stays for the user.
      continue;
    }
    if (meta.ok()) {
      const Json& m = meta.value;
      // An empty tags array and a null auto_tagged_at both count as absent. For example {"tags":
      // [], "auto_tagged_at": null} is still listed.
      bool has_tags = m.contains("tags") && m["tags"].is_array() && !m["tags"].empty();
      bool tagged_before = m.contains("auto_tagged_at") && !m["auto_tagged_at"].is_null();
      if (has_tags || tagged_before) continue;
    }
    keys.push_back("stocks/" + e.name);
  }
  return keys;
}

// A key that is not a stock folder is reported as {ok false} rather than an error. Damaged
// metadata is a conflict error, and the file is left untouched.
Result<Json> auto_tag_project(const std::string& user_id, const std::string& mode,
                              const std::string& project_key, const std::string& gateway_url,
                              const std::string& user_token) {
  auto dir = stock_dir(user_id, mode, project_key);
  if (!dir) return Json{{"ok", false}, {"reason", "not a stock project or folder missing"}};
  const stdfs::path meta_path = *dir / workspace::kMetaFileName;
  JsonFile meta = read_json_file(meta_path);
  if (meta.state == FileState::damaged || (meta.ok() && !meta.value.is_object()))
    return Error::conflict("_project.json 损坏, 不覆盖: " + meta_path.string());

  const Json dictionary = workspace::load_dictionary();
  auto tags = call_tagger(gateway_url, user_token, project_key, stock_label(dir->filename().string()),
                          read_blocks(*dir), dictionary);
  if (!tags) return tags.error();

  // The document is built from the metadata read before the gateway call, so its other fields are
  // kept. tags, auto_tagged_at and updated_at all get the same timestamp. Empty tags are written
  // too, which still takes the project off the untagged list.
  Json doc = meta.ok() ? meta.value : Json::object();
  const std::string now = clock::now_iso();
  doc["tags"] = *tags;
  doc["auto_tagged_at"] = now;
  doc["updated_at"] = now;
  if (Status written = write_json_file(meta_path, doc); !written.ok())
    return Error::io("写 _project.json 失败", written.error().describe());
  return Json{{"ok", true}, {"tags", *tags}};
}

// The user id comes from the token's unverified "sub" claim, falling back to "user_id". No token,
// or an id that is not a plain segment, tags nothing and returns 0.
int run_tag_cycle(const std::string& gateway_url, std::stop_token stop, const TaggerTiming& timing) {
  const std::string token = identity::extract_request_token();
  if (token.empty()) return 0;
  const Json payload = identity::decode_jwt_payload_unverified(token);
  std::string user_id = json_string(payload, "sub");
  if (user_id.empty()) user_id = json_string(payload, "user_id");
  if (user_id.empty() || !identity::is_plain_segment(user_id)) return 0;

  auto log = logger();
  int tagged = 0;
  for (const char* mode : {"live", "sim"}) {
    for (const std::string& key : list_untagged_stocks(user_id, mode)) {
      // Checked before each project: the cycle ends once kMaxTaggedPerCycle (25) projects have
      // been tagged or a stop is requested.
      if (tagged >= kMaxTaggedPerCycle || stop.stop_requested()) return tagged;
      try {
        auto r = auto_tag_project(user_id, mode, key, gateway_url, token);
        // Only results with ok true count toward the limit. Errors, exceptions and {ok false} are
        // logged or ignored, and the loop moves on.
        if (!r) {
          log->warn("[auto_tag] tag failed {} [{}]: {}", key, mode, r.error().describe());
        } else if (json_bool(*r, "ok")) {
          ++tagged;
          log->info("[auto_tag] tagged {} [{}] -> {}", key, mode, dump_json((*r)["tags"]));
        }
      } catch (const std::exception& e) {
        log->warn("[auto_tag] tag failed {} [{}]: {}", key, mode, e.what());
      }
      // The pause follows every attempt, including failed ones. sleep_for returning false means a
      // stop was requested, so the cycle ends early.
      if (!sleep_for(stop, timing.project_pause)) return tagged;
    }
  }
  return tagged;
}

BackgroundThread start_auto_tagger(const std::string& gateway_url, TaggerTiming timing) {
  // The URL and timing are captured by value, so the thread does not depend on the caller's
  // arguments. An exception from a cycle is logged, and the loop goes on to the next pause.
  return BackgroundThread("auto_tag_backfill", [gateway_url, timing](std::stop_token stop) {
    auto log = logger();
    log->info("[auto_tag] backfill daemon started (initial delay {}s, cycle {}s)",
              std::chrono::duration_cast<std::chrono::seconds>(timing.first_delay).count(),
              std::chrono::duration_cast<std::chrono::seconds>(timing.cycle_pause).count());
    if (!sleep_for(stop, timing.first_delay)) return;
    while (!stop.stop_requested()) {
      try {
        int n = run_tag_cycle(gateway_url, stop, timing);
        if (n > 0) log->info("[auto_tag] cycle done, tagged {} stocks", n);
      } catch (const std::exception& e) {
        log->warn("[auto_tag] cycle error (suppressed): {}", e.what());
      }
      if (!sleep_for(stop, timing.cycle_pause)) return;
    }
  });
}

// Starts the tagger with the default TaggerTiming.
BackgroundThread start_backfill_daemon(const std::string& gateway_url) {
  return start_auto_tagger(gateway_url);
}

}  // namespace kovra::archivist
