// The skills facility: lists the skill directories under each source path of a backend, reads
// each SKILL.md's front matter (name, description) and renders the "## Skills System" section
// of the system prompt, so that the model reads a full manual with read_file when it needs it.
// Stateless functions; any thread may call.
#pragma once

#include "agent/runtime/backend.h"

#include <string>
#include <vector>

namespace kovra::agent::runtime {

struct SkillInfo {
  std::string name;
  std::string description;
  std::string path;  // virtual path of its SKILL.md
};

// name and description from a "---" delimited front matter block; empty when absent.
SkillInfo parse_skill_front_matter(std::string_view document);

std::vector<SkillInfo> list_skills(Backend& backend, const std::vector<std::string>& sources);

// The prompt section; empty when there are no skills.
std::string skills_prompt_section(const std::vector<SkillInfo>& skills);

}  // namespace kovra::agent::runtime
