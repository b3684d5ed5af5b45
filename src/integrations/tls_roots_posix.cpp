/*
 * Trusts the certificate file and directory OpenSSL was built to use.
 */
#include "integrations/tls_roots.h"

namespace kovra::integrations {

void trust_system_roots(boost::asio::ssl::context& tls) { tls.set_default_verify_paths(); }

}  // namespace kovra::integrations
