#include "agent/routing_block.h"

namespace kovra::agent {

Json RoutingBlock::to_json() const {
  Json j = {{"type", type}, {"name", name}};
  if (!code.empty()) j["code"] = code;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

std::optional<RoutingBlock> extract_routing_block(std::string_view) { return std::nullopt; }

}  // namespace kovra::agent
