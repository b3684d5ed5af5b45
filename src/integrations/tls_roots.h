// The certificate authorities a TLS client trusts: the system's own (platform seam,
// tls_roots_posix.cpp / tls_roots_win.cpp).
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace kovra::integrations {

// Loads the system's root certificates into `tls`. On POSIX these are OpenSSL's default
// paths (the distribution's bundle); Windows keeps them in its certificate store, which
// OpenSSL does not read by itself.
void trust_system_roots(boost::asio::ssl::context& tls);

}  // namespace kovra::integrations
