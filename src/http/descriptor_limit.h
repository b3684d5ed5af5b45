// The process's limit on open descriptors. Every connection holds one, so the server raises the
// soft limit to the hard one at start and keeps its connection cap below the result.
#pragma once

#include <cstddef>

namespace kovra::http {

// Raises the soft limit to the hard limit where the system allows it; returns the limit now in
// force (0 when unknown).
size_t raise_descriptor_limit();

}  // namespace kovra::http
