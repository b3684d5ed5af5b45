#include "agent/context_blocks.h"

namespace kovra::agent {

std::string build_time_line(clock::SysTime) { return "[当前时间] 今天是 "; }
std::string build_preferences_block() { return {}; }
std::string format_quote_hint(const Json&) { return {}; }
std::string build_stock_context_block(std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}
std::string build_account_snapshot_block(std::string_view) { return {}; }
const std::string& routing_protocol_block() {
  static const std::string text = kRoutingProtocolHeading;
  return text;
}
std::string plan_line(std::string_view) { return "当前还没有交易计划."; }
std::string format_money(double amount) { return std::to_string(amount); }
ContextSources default_context_sources() { return {}; }
void set_context_sources_for_tests(std::optional<ContextSources>) {}

std::string build_payload(const PayloadInputs& in) {
  return build_time_line(clock::now()) + "\n\n" + in.message;
}

}  // namespace kovra::agent
