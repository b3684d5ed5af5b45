/*
 * Finds skill manuals through a Backend and summarises them for the system prompt. list_skills
 * lists each source directory and downloads every subdirectory's SKILL.md. It takes the name and
 * description from that file with parse_skill_front_matter and records its path.
 * skills_prompt_section renders those entries as one markdown list.
 */
#include "agent/runtime/skills.h"

#include "core/files.h"
#include "core/text.h"

namespace kovra::agent::runtime {

namespace {
std::string unquote(std::string v) {
  v = text::trim(v);
  // Strips one matching pair of quotes: 'pdf' gives pdf, while a value opening with " and closing
  // with ' stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}
}  // namespace

SkillInfo parse_skill_front_matter(std::string_view document) {
  SkillInfo info;
  auto lines = text::split_lines(kovra::strip_bom(document));
  if (lines.empty() || text::trim(lines[0]) != "---") return info;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (text::trim(lines[i]) == "---") break;
    auto colon = lines[i].find(':');
    // Indented lines are skipped, so nested values never overwrite name or description; the value
    // keeps any later colons, as in "description: a: b".
    if (colon == std::string::npos || lines[i].starts_with(" ")) continue;
    std::string key = text::trim(lines[i].substr(0, colon));
    if (key == "name") info.name = unquote(lines[i].substr(colon + 1));
    else if (key == "description") info.description = unquote(lines[i].substr(colon + 1));
  }
  return info;
}

std::vector<SkillInfo> list_skills(Backend& backend, const std::vector<std::string>& sources) {
  std::vector<SkillInfo> out;
  for (const auto& source : sources) {
    // Adds the trailing slash the listing expects; an empty source becomes "/".
    std::string base = source.empty() || source.back() != '/' ? source + "/" : source;
    for (const auto& dir : backend.ls_info(base)) {
      if (!dir.is_dir) continue;
      std::string path = dir.path + "SKILL.md";
      auto got = backend.download_files({path});
      if (got.empty() || !got[0].content) continue;
      SkillInfo info = parse_skill_front_matter(*got[0].content);
      // Directory paths are taken to end in '/': "/skills/pdf/" gives the manual
      // "/skills/pdf/SKILL.md" and the fallback name "pdf".
      std::string dir_name = dir.path.substr(0, dir.path.size() - 1);
      dir_name = dir_name.substr(dir_name.rfind('/') + 1);
      if (info.name.empty()) info.name = dir_name;
      info.path = path;
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::string skills_prompt_section(const std::vector<SkillInfo>& skills) {
  if (skills.empty()) return {};
  std::string s =
      "## Skills System\n\n"
      "You have skill manuals: step-by-step instructions for particular tasks. When a request matches a "
      "skill, read its full manual with read_file before acting.\n\n";
  for (const auto& k : skills) {
    s += "- **" + k.name + "**";
    if (!k.description.empty()) s += ": " + k.description;
    s += " (read `" + k.path + "`)\n";
  }
  return s;
}

}  // namespace kovra::agent::runtime
