#include "agent/service-host/status_verdict.h"

#include "agent/common/text.h"
#include "agent/service-host/status_render.h"

namespace de::service {
namespace {

void verdict(statusReport& r, int code, std::string text) {
  r.verdict = code;
  r.verdictText = std::move(text);
}

// Why the agent is not exchanging, or "" when it is.
std::string agentFailure(const statusReport& r) {
  if (r.log.waitingToRestart) return "o agente terminou e vai ser iniciado de novo";
  const contactFacts& c = r.contact;
  if (!c.present) {
    return c.problem.empty() ? "contact.json ausente: o agente não registrou nenhuma troca"
                             : c.problem;
  }
  int64_t window = aliveWindow(c.interval > 0 ? c.interval : r.interval);
  if (r.now - c.written > window) {
    return "contact.json sem atualização há " + ageText(r.now - c.written) +
           ": o agente não está trocando com o servidor";
  }
  if (c.failed > c.ok) return "a última troca com o servidor falhou";
  if (c.ok == 0) return "nenhuma troca com o servidor teve sucesso";
  if (r.now - c.ok > window) return "nenhuma troca com sucesso há " + ageText(r.now - c.ok);
  return "";
}

std::string relayFailure(const statusReport& r) {
  if (r.log.waitingToRestart) return "o relay terminou e vai ser iniciado de novo";
  if (r.log.lastUnavailable.at != 0 && r.now - r.log.lastUnavailable.at <= kRelayFailureWindow) {
    return "central indisponível nos últimos 2 minutos";
  }
  return "";
}

}  // namespace

int64_t aliveWindow(double interval) {
  if (!(interval > 0)) interval = 0;
  if (interval > 86400) interval = 86400;
  return kContactRewrite + int64_t(3 * interval) + kContactMargin;
}

void judgeStatus(statusReport& r) {
  if (r.serviceKnown) {
    using platform::serviceRun;
    if (r.service.state == serviceRun::notInstalled) {
      return verdict(r, kStatusNotInstalled, "serviço não instalado");
    }
    if (r.service.state != serviceRun::running) {
      return verdict(r, kStatusNotRunning, "serviço fora de execução");
    }
  }
  std::string failing = r.relay ? relayFailure(r) : agentFailure(r);
  if (!failing.empty()) return verdict(r, kStatusFailing, failing);
  if (!r.relay && r.unsentTotal > r.behindLimit) {
    return verdict(
        r, kStatusBehind,
        fmt("atrasado: %d bytes por enviar (limite %d)", {r.unsentTotal, r.behindLimit}));
  }
  verdict(r, kStatusHealthy, "saudável");
}

}  // namespace de::service
