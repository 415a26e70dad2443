#include <openssl/err.h>
#include <openssl/ssl.h>

#include "agent/platform/tls_roots.h"

namespace de::platform {

error useSystemRoots(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return error::of(std::string("trusted roots: ") + buf);
  }
  return {};
}

}  // namespace de::platform
