#include "agent/im_capabilities.h"

#include "core/files.h"
#include "core/identity.h"
#include "core/paths.h"

#include <array>

namespace kovra::agent {

namespace {

struct Bit {
  std::string_view name;
  bool default_on;
};
constexpr std::array kBits = {Bit{"chat_read", true}, Bit{"plan_read", true}, Bit{"alert_push", true},
                              Bit{"plan_write", false}, Bit{"live_trade", false}};

}  // namespace

std::optional<bool> read_im_capability(std::string_view user_id, std::string_view name) {
  const Bit* bit = nullptr;
  for (const auto& b : kBits)
    if (b.name == name) bit = &b;
  if (!bit) return false;
  if (!identity::is_plain_segment(user_id)) return std::nullopt;
  try {
    auto file = paths::integrations_root(user_id) / "feishu.json";
    JsonFile doc = read_json_file(file);
    if (!doc.ok() || !doc.value.is_object()) return std::nullopt;
    const Json caps = doc.value.contains("capabilities") ? doc.value["capabilities"] : Json();
    if (!caps.is_object() || !caps.contains(std::string(name))) return bit->default_on;
    const Json& v = caps[std::string(name)];
    return v.is_boolean() ? v.get<bool>() : json_truthy(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool im_capability_on(std::string_view user_id, std::string_view name) {
  return read_im_capability(user_id, name).value_or(false);
}

}  // namespace kovra::agent
