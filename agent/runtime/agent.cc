#include "agent/runtime/agent.h"

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "agent/actions/commands.h"
#include "agent/collection/tail.h"
#include "agent/platform/platform.h"
#include "agent/protocol/http_client.h"
#include "agent/runtime/log.h"
#include "agent/runtime/version.h"

namespace de {

double unixNow() {
  return double(std::time(nullptr));
}

std::unique_ptr<agent> newAgent(config cfg) {
  auto a = std::make_unique<agent>();
  a->host = platform::hostName();
  a->ident = machineIdentity(cfg.State);
  a->ident.IP = localIP(cfg.Server);
  a->started = unixNow();
  a->client = http::newClient(cfg.Insecure);
  a->cfg = std::move(cfg);
  loadKeys(*a);
  loadState(*a);
  for (sourceCfg& s : a->cfg.Sources) {
    if (s.Vendor.empty()) s.Vendor = "rustinel";
    if (s.Match && !s.Match->Regex.empty()) {
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<RE2>(s.Match->Regex, opts);
      // A pattern that does not compile leaves the source unfiltered.
      if (re->ok()) s.re = std::move(re);
    }
    std::string k = sourceKey(s);
    auto it = a->state.find(k);
    a->first[k] = it == a->state.end() || it->second.empty();
  }
  return a;
}

void tick(agent& a) {
  for (sourceCfg& s : a.cfg.Sources) collect(a, s);
  respond(a);
  endPasses(a);
  // While a file is behind the next cycle needs the same memory at once.
  if (a.pass) return;
  platform::releaseMemory();
  // At most once a minute: trimmed pages come back on the next touch, which
  // a short cycle would pay for every time.
  auto now = std::chrono::steady_clock::now();
  if (a.trimmed == std::chrono::steady_clock::time_point{} ||
      now - a.trimmed >= std::chrono::minutes(1)) {
    platform::trimWorkingSet();
    a.trimmed = now;
  }
}

void loop(agent& a, bool once) {
  logf("[+] Nydo EDR Agent (Go) %s em %s -> %s", {kVersion, a.host, a.cfg.Server});
  logf("    máquina: %s · %s (%s) · modo: %s · %d fonte(s)",
       {a.ident.AgentID, a.ident.OsName, a.ident.Arch,
        a.cfg.Enforce ? "EXECUTAR (--enforce)" : "SIMULAÇÃO", int64_t(a.cfg.Sources.size())});
  // Worked out once: whole nanoseconds, truncated toward zero. An interval
  // beyond what a duration holds (or not a number) is clamped rather than
  // converted, which would be undefined.
  double ns = a.cfg.Interval * 1e9;
  if (!(ns > 0)) ns = 0;
  if (ns > 9e18) ns = 9e18;
  auto pause = std::chrono::nanoseconds(int64_t(ns));
  for (;;) {
    tick(a);
    if (once) return;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

}  // namespace de
