#include "workspace/tag_dictionary.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra::workspace {

namespace {

Json dimension(const char* name, std::initializer_list<const char*> tags) {
  Json list = Json::array();
  for (const char* t : tags) list.push_back(t);
  return Json{{"name", name}, {"tags", std::move(list)}};
}

// A dimension name from whatever the file holds: text as is, a missing name as empty, any
// other value as its JSON text (so a numeric name still names its dimension).
std::string name_text(const Json& dim) {
  auto it = dim.find("name");
  if (it == dim.end() || it->is_null()) return {};
  if (it->is_string()) return text::trim(it->get<std::string>());
  return text::trim(dump_json(*it));
}

}  // namespace

Json default_tag_dictionary() {
  return Json{{"dimensions", Json::array({
                                 dimension("持仓角色", {"核心仓", "底仓", "试仓", "观察中", "已清仓"}),
                                 dimension("投资逻辑", {"高股息", "困境反转", "成长", "周期", "主题概念", "低估值"}),
                                 dimension("交易节奏", {"长线", "波段", "短线", "打板"}),
                                 dimension("计划状态", {"待规划", "已挂监听", "持有中", "已止盈", "已止损"}),
                             })}};
}

Json load_dictionary() {
  // Read the file directly rather than through the settings module: the dictionary must work
  // even where the settings routes are not loaded, and a damaged file just means "built-in".
  JsonFile file = read_json_file(paths::settings_path());
  if (!file.ok() || !file.value.is_object()) return default_tag_dictionary();
  auto it = file.value.find("tagDictionary");
  if (it == file.value.end() || it->is_null()) return default_tag_dictionary();
  return sanitize_dictionary(*it);
}

Json sanitize_dictionary(const Json& value) {
  if (!value.is_object()) return default_tag_dictionary();
  auto dims = value.find("dimensions");
  if (dims == value.end() || !dims->is_array()) return default_tag_dictionary();

  Json kept = Json::array();
  for (const auto& dim : *dims) {
    if (!dim.is_object()) continue;
    std::string name = name_text(dim);
    auto tags = dim.find("tags");
    if (name.empty() || tags == dim.end() || !tags->is_array()) continue;
    Json clean = Json::array();
    std::set<std::string> seen;
    for (const auto& tag : *tags) {
      if (!tag.is_string()) continue;
      std::string t = text::trim(tag.get<std::string>());
      if (t.empty() || !seen.insert(t).second) continue;
      clean.push_back(t);
    }
    // A dimension left without tags still counts: the user may be about to fill it.
    kept.push_back(Json{{"name", name}, {"tags", std::move(clean)}});
  }
  if (kept.empty()) return default_tag_dictionary();
  return Json{{"dimensions", std::move(kept)}};
}

std::set<std::string> allowed_tag_set(const std::optional<Json>& dictionary) {
  Json dict = dictionary ? *dictionary : load_dictionary();
  std::set<std::string> allowed;
  if (!dict.is_object()) return allowed;
  auto dims = dict.find("dimensions");
  if (dims == dict.end() || !dims->is_array()) return allowed;
  for (const auto& dim : *dims) {
    if (!dim.is_object()) continue;
    auto tags = dim.find("tags");
    if (tags == dim.end() || !tags->is_array()) continue;
    for (const auto& tag : *tags)
      if (tag.is_string()) allowed.insert(tag.get<std::string>());
  }
  return allowed;
}

Json normalize_tags(const Json& value, const std::optional<Json>& dictionary) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  const std::set<std::string> allowed = allowed_tag_set(dictionary);
  std::set<std::string> accepted;
  for (const auto& tag : value) {
    if (!tag.is_string()) continue;
    std::string t = text::trim(tag.get<std::string>());
    if (t.empty() || !allowed.count(t) || !accepted.insert(t).second) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace kovra::workspace
