#include "http/descriptor_limit.h"

namespace kovra::http {

// Sockets on Windows are kernel handles with no per-process descriptor limit to raise; the
// server's own connection cap is the bound.
size_t raise_descriptor_limit() { return 0; }

}  // namespace kovra::http
