#include "agent/platform/service_query.h"

namespace de::platform {

error queryService(const std::string&, serviceFacts& out) {
  out = serviceFacts{};
  return error::of("este sistema não tem gerenciador de serviços do Windows");
}

}  // namespace de::platform
