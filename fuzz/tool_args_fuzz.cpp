// Fuzz target for the repair of a tool call's argument text (streamed fragments that may be cut
// anywhere). Any input must give an object without a crash, a hang or a sanitizer report, and
// the result must serialise.
#include "agent/chat_turn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json args = agent::resolve_tool_arguments(text);
  if (!args.is_object()) std::abort();
  (void)dump_json(args);
  return 0;
}
