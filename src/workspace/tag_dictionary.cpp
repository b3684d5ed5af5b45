// Placeholder until the tag dictionary lands: an empty vocabulary keeps no tag.
#include "workspace/tag_dictionary.h"

namespace kovra::workspace {

Json default_tag_dictionary() { return Json{{"dimensions", Json::array()}}; }
Json load_dictionary() { return default_tag_dictionary(); }
Json sanitize_dictionary(const Json&) { return default_tag_dictionary(); }
std::set<std::string> allowed_tag_set(const std::optional<Json>&) { return {}; }
Json normalize_tags(const Json&, const std::optional<Json>&) { return Json::array(); }

}  // namespace kovra::workspace
