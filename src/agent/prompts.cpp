#include "agent/prompts.h"

namespace kovra::agent {

const std::string& system_prompt_preamble() {
  static const std::string text = "你是 KovraTrade 的 AI 助手.";
  return text;
}
std::string build_channel_section(std::string_view channel, std::string_view) {
  return "## 当前对话渠道: " + std::string(channel == "feishu" ? "飞书" : channel);
}
std::string build_skill_prompt(std::string_view channel, std::string_view user_id) {
  if (channel.empty() || channel == "web") return system_prompt_preamble();
  return system_prompt_preamble() + "\n\n" + build_channel_section(channel, user_id);
}
void set_capability_reader(CapabilityReader) {}

}  // namespace kovra::agent
