/*
 * Looks up a named IM capability in the user's Feishu config: a name missing from kCapabilityBits
 * reads false, an unusable user id or an absent or failing config reads unknown, and
 * im_capability_on turns unknown into off.
 */
#include "agent/im_capabilities.h"

#include "core/identity.h"
#include "integrations/config.h"

namespace kovra::agent {

std::optional<bool> read_im_capability(std::string_view user_id, std::string_view name) {
  bool known = false;
  for (const auto& bit : integrations::kCapabilityBits) known = known || bit.name == name;
  if (!known) return false;
  if (!identity::is_plain_segment(user_id)) return std::nullopt;
  try {
    auto config = integrations::read_feishu_config_file(user_id);
    if (!config) return std::nullopt;
    return integrations::capability_in(*config, name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool im_capability_on(std::string_view user_id, std::string_view name) {
  return read_im_capability(user_id, name).value_or(false);
}

}  // namespace kovra::agent
