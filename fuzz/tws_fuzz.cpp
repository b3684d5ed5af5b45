// The TWS frame decoder and message readers on arbitrary bytes from a peer: anything may be
// refused with a ProtocolError, nothing may crash, hang or allocate from a claimed length.
#include "account/tws_wire.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kovra::account::tws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameDecoder decoder;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // Feed in two pieces so partial frames are exercised too.
    size_t cut = size / 2;
    decoder.feed(bytes.substr(0, cut));
    decoder.feed(bytes.substr(cut));
    while (auto payload = decoder.next()) {
      try {
        Fields f = split_fields(*payload);
        switch (message_id(f)) {
          case in::kError: (void)read_error(f, 176); break;
          case in::kAccountSummary: (void)read_summary(f); break;
          case in::kPortfolio: (void)read_portfolio(f); break;
          case in::kPosition: (void)read_position(f); break;
          case in::kManagedAccounts: (void)read_managed_accounts(f); break;
          case in::kNextValidId: (void)to_int(read_single(f)); break;
          default: (void)read_handshake_reply(f); break;
        }
      } catch (const ProtocolError&) {
      }
    }
  } catch (const ProtocolError&) {
  }
  return 0;
}
