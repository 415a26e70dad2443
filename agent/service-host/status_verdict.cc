#include "agent/service-host/status_verdict.h"

#include "agent/common/text.h"
#include "agent/service-host/status_render.h"

namespace de::service {
namespace {

void verdict(statusReport& r, int code, std::string text) {
  r.verdict = code;
  r.verdictText = std::move(text);
}

double clampedInterval(double interval) {
  if (!(interval > 0)) return 0;
  return interval > 86400 ? 86400 : interval;
}

// Whole seconds cannot order a failure and a success of the same second;
// the flag, where the file has it, can.
bool latestFailed(int64_t ok, int64_t failed, const std::optional<bool>& flag) {
  return flag ? *flag : failed > ok;
}

std::string restartLoop(const statusReport& r, const char* who) {
  if (r.log.restartsSinceStart < kRestartLoop) return "";
  return fmt("%s reiniciou %d vezes na última hora: reinícios em série",
             {who, r.log.restartsSinceStart});
}

// "rustinel C:\alerts\*.json (HTTP 401)" for each failing source, never
// its token: the vendor and the glob tell the administrator which it is.
std::string failingSources(const statusReport& r) {
  std::string names;
  int count = 0;
  for (const sourceStatus& s : r.sources) {
    if (!s.failing) continue;
    if (count++) names += "; ";
    names += s.vendor + " " + s.glob;
    if (!s.lastFailed.text.empty()) names += " (" + s.lastFailed.text + ")";
  }
  if (count == 0) return "";
  return (count == 1 ? "fonte falhando: " : "fontes falhando: ") + names;
}

// Why the agent is not exchanging, or "" when it is.
std::string agentFailure(const statusReport& r) {
  if (r.log.waitingToRestart) return "o agente terminou e vai ser iniciado de novo";
  if (std::string loop = restartLoop(r, "o agente"); !loop.empty()) return loop;
  const contactFacts& c = r.contact;
  if (!c.present) {
    return c.problem.empty() ? "contact.json ausente: o agente não registrou nenhuma troca"
                             : c.problem;
  }
  double interval = c.interval > 0 ? c.interval : r.interval;
  int64_t window = aliveWindow(interval);
  int64_t ahead = aheadMargin(interval);
  if (c.written - r.now > ahead) {
    return "contact.json gravado no futuro (" + shownStamp(c.written) +
           "): o relógio estava adiantado e não se sabe se o agente troca com o servidor";
  }
  if (r.now - c.written > window) {
    return "contact.json sem atualização há " + ageText(r.now - c.written) +
           ": o agente não está trocando com o servidor";
  }
  if (latestFailed(c.ok, c.failed, c.latestFailed)) return "a última troca com o servidor falhou";
  if (c.ok == 0) return "nenhuma troca com o servidor teve sucesso";
  if (c.ok - r.now > ahead) {
    return "última troca com sucesso no futuro (" + shownStamp(c.ok) +
           "): o relógio estava adiantado";
  }
  if (r.now - c.ok > window) return "nenhuma troca com sucesso há " + ageText(r.now - c.ok);
  return failingSources(r);
}

std::string relayFailure(const statusReport& r) {
  if (r.log.waitingToRestart) return "o relay terminou e vai ser iniciado de novo";
  if (std::string loop = restartLoop(r, "o relay"); !loop.empty()) return loop;
  if (r.log.lastUnavailable.at != 0 && r.now - r.log.lastUnavailable.at <= kRelayFailureWindow) {
    return "central indisponível nos últimos 2 minutos";
  }
  return "";
}

}  // namespace

int64_t aliveWindow(double interval) {
  return kContactRewrite + int64_t(3 * clampedInterval(interval)) + kContactMargin;
}

int64_t aheadMargin(double interval) {
  return int64_t(clampedInterval(interval)) + kStampAhead;
}

void judgeStatus(statusReport& r) {
  // Each source is read before anything else decides, so that every form
  // shows which sources fail whatever the verdict.
  for (sourceStatus& s : r.sources) {
    s.failing = latestFailed(s.lastOk.at, s.lastFailed.at, s.latestFailed);
  }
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
