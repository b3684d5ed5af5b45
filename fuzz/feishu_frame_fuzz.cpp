// The Feishu long-connection frame decoder on arbitrary bytes from the peer: anything may be
// refused, nothing may crash, hang or allocate from a claimed length; a frame that decodes
// encodes back to one that decodes to the same fields.
#include "integrations/feishu_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kovra::integrations::feishu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = decode_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  auto again = decode_frame(encode_frame(*frame));
  if (!again || again->seq_id != frame->seq_id || again->log_id != frame->log_id ||
      again->service != frame->service || again->method != frame->method || again->headers != frame->headers ||
      again->payload != frame->payload)
    std::abort();
  (void)ack_frame(*frame, 0);
  return 0;
}
