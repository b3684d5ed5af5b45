// Windows keeps the trusted roots in the "ROOT" system store; each certificate there is
// added to the context's store. Certificates OpenSSL cannot parse are skipped.
#include "integrations/tls_roots.h"

#include "core/win32.h"

#include <wincrypt.h>

#include <openssl/x509.h>

namespace kovra::integrations {

void trust_system_roots(boost::asio::ssl::context& tls) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;
  X509_STORE* trusted = ::SSL_CTX_get_cert_store(tls.native_handle());
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = ::d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      ::X509_STORE_add_cert(trusted, x);  // a duplicate is refused harmlessly
      ::X509_free(x);
    }
  }
  ::CertCloseStore(store, 0);
}

}  // namespace kovra::integrations
