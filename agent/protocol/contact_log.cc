#include "agent/protocol/contact_log.h"

#include "agent/common/text.h"
#include "agent/protocol/exchange.h"

namespace de::protocol {

namespace {

constexpr size_t kExcerpt = 160;

}  // namespace

std::string exchangeFailure(const exchangeReply& r) {
  if (!r.err.ok()) return r.err.message.empty() ? "sem resposta" : r.err.message;
  if (r.status >= 200 && r.status < 300) return "";
  std::string out = "HTTP " + std::to_string(r.status);
  std::string excerpt = cutTrimmed(r.body, kExcerpt);
  if (!excerpt.empty()) out.append(": ").append(excerpt);
  return out;
}

void noteExchange(contactLog& log, const exchangeReply& r, double now) {
  std::string failure = exchangeFailure(r);
  log.any = true;
  log.failing = !failure.empty();
  if (log.failing) {
    log.failed = now;
    log.error = std::move(failure);
  } else {
    log.ok = now;
  }
}

}  // namespace de::protocol
