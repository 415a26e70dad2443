// The machine's certificate store is where Windows keeps the roots it trusts
// (a company root pushed by policy lands there too); OpenSSL has no reader
// for it in this version, so the roots are copied into its verification store.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "agent/platform/tls_roots.h"
#include "agent/platform/wide_windows.h"

namespace de::platform {

namespace {

int addStore(X509_STORE* store, HCERTSTORE sys) {
  int added = 0;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    // A certificate already present is not an error worth stopping for.
    if (X509_STORE_add_cert(store, x) == 1) added++;
    X509_free(x);
  }
  CertCloseStore(sys, 0);
  return added;
}

}  // namespace

error useSystemRoots(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // The machine's roots (where policy installs a company root) and those of
  // the account the agent runs under.
  const DWORD locations[] = {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER};
  for (DWORD where : locations) {
    HCERTSTORE sys =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      where | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
    if (sys) added += addStore(store, sys);
  }
  if (added == 0) return error::of("trusted roots: the system certificate store has none");
  return {};
}

}  // namespace de::platform
