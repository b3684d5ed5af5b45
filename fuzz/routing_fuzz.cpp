// Fuzz target for the routing block of model answers and the lenient JSON reader under it. Any
// input must be read without a crash, a hang or a sanitizer report; a block that is found has
// non-empty, trimmed type and name, and everything read serialises.
#include "agent/json_repair.h"
#include "agent/routing_block.h"
#include "core/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto block = agent::extract_routing_block(text)) {
    if (block->type.empty() || block->name.empty()) std::abort();
    if (text::trim(block->type) != block->type || text::trim(block->name) != block->name) std::abort();
    (void)dump_json(block->to_json());
  }
  if (auto value = agent::repair_json(text)) (void)dump_json(*value);
  return 0;
}
