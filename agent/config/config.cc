#include "agent/config/config.h"

namespace de {

std::string sourceKey(const sourceCfg& s) {
  // Only the tail of the token: enough to tell sources apart, too little to
  // be of use to whoever reads the state folder.
  std::string_view token = s.Token;
  if (token.size() > 6) token = token.substr(token.size() - 6);
  std::string key;
  key.reserve(s.Vendor.size() + s.Path.size() + token.size() + 2);
  key += s.Vendor;
  key += '|';
  key += s.Path;
  key += '|';
  key += token;
  return key;
}

}  // namespace de
