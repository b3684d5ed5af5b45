// Fuzz target for request bodies: any bytes a client sends are parsed as the routes parse them,
// then handled the way handlers handle a body (taken as an object, copied, given another key,
// each field tested for truth, written back out). No input may crash, hang or overflow the stack;
// a body that parses never nests deeper than the limit.
#include "core/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kovra;

namespace {

int depth_of(const Json& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return v.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  if (depth_of(*parsed) > kMaxJsonDepth) std::abort();
  Json body = parsed->is_object() ? *parsed : Json::object();
  for (const auto& [key, value] : body.items()) (void)json_truthy(value);
  body["added"] = body;  // copy of the whole tree, and a reallocation of the object's entries
  (void)dump_json(body, 2);
  return 0;
}
