#include "agent/service-host/status_render.h"

#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/json/writer.h"
#include "agent/service-host/log_file.h"

namespace de::service {
namespace {

using platform::serviceRun;

const char* stateText(serviceRun s) {
  switch (s) {
    case serviceRun::notInstalled:
      return "não instalado";
    case serviceRun::stopped:
      return "parado";
    case serviceRun::startPending:
      return "iniciando";
    case serviceRun::stopPending:
      return "parando";
    case serviceRun::running:
      return "em execução";
    case serviceRun::continuePending:
      return "retomando";
    case serviceRun::pausePending:
      return "pausando";
    case serviceRun::paused:
      return "pausado";
  }
  return "?";
}

const char* stateName(serviceRun s) {
  switch (s) {
    case serviceRun::notInstalled:
      return "not_installed";
    case serviceRun::stopped:
      return "stopped";
    case serviceRun::startPending:
      return "start_pending";
    case serviceRun::stopPending:
      return "stop_pending";
    case serviceRun::running:
      return "running";
    case serviceRun::continuePending:
      return "continue_pending";
    case serviceRun::pausePending:
      return "pause_pending";
    case serviceRun::paused:
      return "paused";
  }
  return "unknown";
}

// The character at s[i] when it is one a terminal acts on and that the
// writers before this leave raw: DEL, the C1 controls (CSI among them), and
// the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069), which reorder what is shown after them. Its code point,
// and its length in bytes (0 for any other); s is valid UTF-8.
size_t controlAt(std::string_view s, size_t i, unsigned& cp) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (at(0) == 0x7f) {
    cp = 0x7f;
    return 1;
  }
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    cp = at(1);
    return 2;
  }
  if (at(0) != 0xE2 || (at(1) != 0x80 && at(1) != 0x81)) return 0;
  cp = 0x2000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ? 3 : 0;
}

// Each of those characters as a backslash, "u" and four hexadecimal digits, which reads
// the same inside a JSON string and in the text form (logSafe's notation).
std::string escapeControls(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    size_t n = controlAt(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 15];
    i += n;
  }
  return out;
}

// Texts from the state folder's files may hold anything a damaged file
// does: no byte of them may drive the administrator's terminal or make the
// output something a script cannot read as UTF-8.
std::string safe(std::string_view s, size_t max = 512) {
  return escapeControls(logSafe(validUtf8(s), max));
}

// "2026-01-02 03:04:05 (há 12 s)", or "nunca".
std::string when(const statusReport& r, int64_t at) {
  if (at == 0) return "nunca";
  if (at > r.now) return shownStamp(at) + " (no futuro: daqui a " + ageText(at - r.now) + ")";
  return shownStamp(at) + " (há " + ageText(r.now - at) + ")";
}

void line(std::string& out, std::string_view text) {
  out.append(text);
  out += '\n';
}

void serviceText(std::string& out, const statusReport& r) {
  if (!r.serviceKnown) {
    line(out, "serviço: desconhecido (" + safe(r.serviceProblem) + ")");
  } else if (r.service.state == serviceRun::running && r.service.since != 0) {
    line(out, fmt("serviço: em execução desde %s (pid %d)",
                  {shownStamp(r.service.since), int64_t(r.service.pid)}));
  } else if (r.service.state == serviceRun::stopped && r.log.hostStopped.at != 0 &&
             r.log.hostStopped.at >= r.log.hostStarted.at) {
    // The manager keeps no stop time; the host's last line before it ended does.
    line(out, "serviço: parado desde " + when(r, r.log.hostStopped.at));
  } else {
    line(out, std::string("serviço: ") + stateText(r.service.state));
  }
  // While it runs, the line above already says when it started.
  if (r.log.hostStarted.at != 0 &&
      !(r.service.state == serviceRun::running && r.service.since != 0)) {
    line(out, "serviço iniciado pela última vez: " + shownStamp(r.log.hostStarted.at));
  }
  line(out, std::string("modo: ") + (r.relay ? "relay" : "agente"));
  std::string restarts = fmt("reinícios do agente na última hora: %d", {r.log.restartsLastHour});
  if (r.log.restartsSinceStart != r.log.restartsLastHour) {
    restarts += fmt(" (%d desde o início do serviço)", {r.log.restartsSinceStart});
  }
  line(out, restarts);
  if (r.log.lastExit.at != 0) {
    line(out, "último término: " + shownStamp(r.log.lastExit.at) + " " + safe(r.log.lastExit.text));
  }
  if (r.log.waitingToRestart) line(out, "o agente está reiniciando");
}

void enrollmentText(std::string& out, const statusReport& r) {
  for (const enrollment& e : r.enrollments) {
    std::string head = "registro do token …" + safe(e.tokenTail) + " (tid " + e.tokenId + "): ";
    if (!e.enrolled) {
      line(out, head + "nunca registrado");
      continue;
    }
    std::string s = head + "chave " + safe(e.keyId) + ", agente " + safe(e.agentId);
    if (e.expires != 0) {
      int64_t left = e.expires - r.now;
      s += ", expira " + shownStamp(e.expires);
      s += left >= 0 ? fmt(" (faltam %d dia(s))", {left / 86400}) : std::string(" (expirada)");
    }
    line(out, s);
  }
}

void sourceText(std::string& out, const statusReport& r, const sourceStatus& s) {
  line(out, "fonte " + safe(s.vendor) + " " + safe(s.glob) + " (token …" + safe(s.tokenTail) + ")");
  if (s.files.empty()) line(out, "    nenhum arquivo");
  for (const fileStatus& f : s.files) {
    line(out, "    arquivo " + safe(f.path));
    if (!f.present) {
      line(out, fmt("        ausente; entregue até o byte %d", {f.offset}));
    } else {
      line(out, fmt("        entregue %d de %d bytes, faltam %d; alterado %s",
                    {f.offset, f.size, f.unsent, shownStamp(f.changed)}));
    }
    if (!f.listed) line(out, "        ainda não lido pelo agente");
    if (f.upload.at != 0) {
      line(out, "        último envio: " + when(r, f.upload.at) + ", " + safe(f.upload.text) +
                    " alerta(s)");
    } else {
      line(out, "        último envio: nenhum no log");
    }
  }
  if (s.lastOk.at != 0) line(out, "    última troca com sucesso: " + when(r, s.lastOk.at));
  if (s.lastFailed.at != 0) {
    line(out, "    última falha: " + when(r, s.lastFailed.at) + " " + safe(s.lastFailed.text));
  }
  if (s.failing) line(out, "    falhando: a última troca desta fonte falhou");
}

void eventJson(std::string& out, const logEvent& e, const char* textName) {
  json::objectWriter o(out);
  o.integer("at", e.at);
  o.str(textName, e.text);
  o.close();
}

}  // namespace

std::string ageText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return fmt("%d s", {seconds});
  if (seconds < 120 * 60) return fmt("%d min", {seconds / 60});
  if (seconds < 48 * 3600) return fmt("%d h", {seconds / 3600});
  return fmt("%d dia(s)", {seconds / 86400});
}

std::string shownStamp(int64_t unixSeconds) {
  std::string s = unixSeconds == 0 ? "" : localStamp(unixSeconds);
  return s.empty() ? "-" : s;
}

std::string renderStatusText(const statusReport& r) {
  std::string out;
  // Long enough to name several failing sources.
  line(out, fmt("diriver-edivu: %s (status %d)", {safe(r.verdictText, 4096), int64_t(r.verdict)}));
  serviceText(out, r);
  line(out, "servidor: " + (r.server.empty() ? std::string("-") : safe(r.server)));
  if (!r.relay) {
    std::string cycle;
    json::writeDouble(cycle, r.interval);
    line(out, "ciclo: " + cycle + " s");
    enrollmentText(out, r);
    for (const sourceStatus& s : r.sources) sourceText(out, r, s);
    line(out, fmt("por enviar, todos os arquivos: %d bytes (limite %d)",
                  {r.unsentTotal, r.behindLimit}));
    if (r.contact.present) {
      line(out, "última troca com sucesso: " + when(r, r.contact.ok));
      std::string failed = "última falha: " + when(r, r.contact.failed);
      if (r.contact.failed != 0 && !r.contact.error.empty()) failed += " " + safe(r.contact.error);
      line(out, failed);
      line(out, "contact.json gravado: " + when(r, r.contact.written));
    }
    if (r.log.lastFailure.at != 0) {
      line(out, "última falha no log: " + shownStamp(r.log.lastFailure.at) + " " +
                    safe(r.log.lastFailure.text));
    }
  } else if (r.log.lastUnavailable.at != 0) {
    line(out, "central indisponível pela última vez: " + when(r, r.log.lastUnavailable.at));
  }
  if (!r.problems.empty()) {
    line(out, "avisos:");
    for (const std::string& p : r.problems) line(out, "    " + safe(p));
  }
  return out;
}

std::string renderStatusJson(const statusReport& r) {
  std::string out;
  json::objectWriter o(out);
  o.integer("status", r.verdict);
  o.str("verdict", r.verdictText);
  o.integer("now", r.now);
  o.str("state_dir", r.stateDir);
  o.str("data_dir", r.dataDir);
  {
    json::objectWriter s(o.key("service"));
    s.str("state", r.serviceKnown ? stateName(r.service.state) : "unknown");
    if (!r.serviceKnown) s.str("error", r.serviceProblem);
    s.integer("pid", r.service.pid);
    s.integer("since", r.service.since);
    s.integer("host_started", r.log.hostStarted.at);
    s.integer("host_stopped", r.log.hostStopped.at);
    s.integer("restarts_last_hour", r.log.restartsLastHour);
    s.integer("restarts_since_start", r.log.restartsSinceStart);
    s.flag("restarting", r.log.waitingToRestart);
    eventJson(s.key("last_exit"), r.log.lastExit, "reason");
    s.close();
  }
  o.str("mode", r.mode);
  o.str("server", r.server);
  if (r.relay) {
    o.integer("last_unavailable", r.log.lastUnavailable.at);
  } else {
    o.number("interval", r.interval);
    std::string& e = o.key("enrollments");
    e += '[';
    for (size_t i = 0; i < r.enrollments.size(); i++) {
      const enrollment& n = r.enrollments[i];
      if (i) e += ',';
      json::objectWriter w(e);
      w.str("token_tail", n.tokenTail);
      w.str("tid", n.tokenId);
      w.flag("enrolled", n.enrolled);
      w.str("key_id", n.keyId);
      w.str("agent_id", n.agentId);
      w.integer("expires", n.expires);
      w.integer("days_left", n.expires > r.now ? (n.expires - r.now) / 86400 : 0);
      w.close();
    }
    e += ']';
    std::string& src = o.key("sources");
    src += '[';
    for (size_t i = 0; i < r.sources.size(); i++) {
      const sourceStatus& s = r.sources[i];
      if (i) src += ',';
      json::objectWriter w(src);
      w.str("vendor", s.vendor);
      w.str("path", s.glob);
      w.str("token_tail", s.tokenTail);
      w.str("key", s.key);
      std::string& files = w.key("files");
      files += '[';
      for (size_t j = 0; j < s.files.size(); j++) {
        const fileStatus& f = s.files[j];
        if (j) files += ',';
        json::objectWriter fw(files);
        fw.str("path", f.path);
        fw.flag("listed", f.listed);
        fw.flag("present", f.present);
        fw.integer("offset", f.offset);
        fw.integer("size", f.size);
        fw.integer("unsent", f.unsent);
        fw.integer("changed", f.changed);
        fw.integer("last_upload", f.upload.at);
        int64_t count = 0;
        for (char c : f.upload.text) count = count * 10 + (c - '0');
        fw.integer("last_upload_count", count);
        fw.close();
      }
      files += ']';
      w.integer("last_ok", s.lastOk.at);
      w.integer("last_failed", s.lastFailed.at);
      w.str("last_error", s.lastFailed.text);
      w.flag("failing", s.failing);
      w.close();
    }
    src += ']';
    // What the verdict names, for a script that only wants the failing ones.
    std::string& failing = o.key("failing_sources");
    failing += '[';
    bool first = true;
    for (const sourceStatus& s : r.sources) {
      if (!s.failing) continue;
      if (!first) failing += ',';
      first = false;
      json::objectWriter w(failing);
      w.str("vendor", s.vendor);
      w.str("path", s.glob);
      w.integer("last_failed", s.lastFailed.at);
      w.str("last_error", s.lastFailed.text);
      w.close();
    }
    failing += ']';
    o.integer("unsent_total", r.unsentTotal);
    o.integer("behind_limit", r.behindLimit);
    {
      json::objectWriter c(o.key("contact"));
      c.flag("present", r.contact.present);
      c.integer("written", r.contact.written);
      c.integer("started", r.contact.started);
      c.integer("ok", r.contact.ok);
      c.integer("failed", r.contact.failed);
      c.str("error", r.contact.error);
      if (r.contact.latestFailed) c.flag("failing", *r.contact.latestFailed);
      c.integer("pid", r.contact.pid);
      c.close();
    }
    eventJson(o.key("last_log_failure"), r.log.lastFailure, "line");
  }
  std::string& p = o.key("problems");
  p += '[';
  for (size_t i = 0; i < r.problems.size(); i++) {
    if (i) p += ',';
    json::writeString(p, r.problems[i]);
  }
  p += ']';
  o.close();
  out += '\n';
  // Printed to a terminal as often as read by a script: the writer keeps
  // these characters raw, as the agent's own JSON must.
  return escapeControls(out);
}

}  // namespace de::service
