#include "agent/runtime/agent.h"

#include <chrono>
#include <thread>

#include "agent/actions/commands.h"
#include "agent/actions/self_guard.h"
#include "agent/collection/backlog.h"
#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/common/version.h"
#include "agent/http/client.h"
#include "agent/io/log.h"
#include "agent/machine/identity.h"
#include "agent/platform/own_process.h"
#include "agent/platform/platform.h"
#include "agent/protocol/ingest.h"

namespace de::runtime {

std::unique_ptr<agent> newAgent(config cfg) {
  auto a = std::make_unique<agent>();
  a->link.host = platform::hostName();
  a->link.ident = machine::machineIdentity(cfg.State);
  a->link.ident.IP = machine::localIP(cfg.Server);
  a->link.server = cfg.Server;
  a->link.client = http::newClient(cfg.Insecure);
  a->link.clock = std::make_shared<protocol::serverClock>();
  a->started = unixNow();
  a->keys = protocol::openKeyStore(cfg.State);
  a->reads = collection::openReadState(cfg.State, cfg.Sources);
  a->actions = actions::actionSettings{cfg.Enforce, cfg.State, actions::runningSelf()};
  std::vector<std::string> keys;
  for (const sourceCfg& s : cfg.Sources) keys.push_back(sourceKey(s));
  a->contact = openContactFile(cfg.State, keys);
  a->link.contact = a->contact.overall;
  a->cfg = std::move(cfg);
  return a;
}

std::optional<std::string> healthFor(agent& a, const sourceCfg& src, double now) {
  const std::string key = sourceKey(src);
  if (!protocol::takeHealthSlot(a.health, key, now)) return std::nullopt;
  collection::backlog b = collection::measureBacklog(a.reads, src);
  protocol::healthFigures f;
  f.interval = a.cfg.Interval;
  f.started = a.started;
  f.clock = now;
  f.files = b.files;
  f.behindBytes = b.behind;
  f.newestMtime = b.newest;
  if (auto it = a.activity.lastData.find(key); it != a.activity.lastData.end()) {
    f.lastData = it->second;
  }
  if (auto it = a.activity.lastErr.find(key); it != a.activity.lastErr.end()) f.error = it->second;
  return protocol::encodeHealth(src, f);
}

error deliver(agent& a, const sourceCfg& src, const std::vector<std::string_view>& lines) {
  // Asked on every attempt, before the authentication is known: the minute's
  // slot goes to whichever attempt comes first.
  std::optional<std::string> health = healthFor(a, src, unixNow());
  error err = protocol::post(a.link, a.keys, src, lines, health ? &*health : nullptr).err;
  noteUpload(a.contact, sourceKey(src), err, unixNow());
  return err;
}

void tick(agent& a) {
  const collection::deliverFn send = [&a](const sourceCfg& src,
                                          const std::vector<std::string_view>& lines) {
    return deliver(a, src, lines);
  };
  for (const sourceCfg& s : a.cfg.Sources) {
    if (!a.pass) a.pass = std::make_shared<collection::passBuffers>();
    const std::string key = sourceKey(s);
    const uint64_t failures = a.activity.readFailures[key];
    collection::collect(a.reads, a.activity, *a.pass, s, send);
    // Noted after the pass's uploads: a file that cannot be read leaves the
    // source failing even when its heartbeat went through.
    if (a.activity.readFailures[key] != failures) {
      noteReadFailure(a.contact, key, a.activity.lastErr[key], unixNow());
    }
  }
  actions::respond(a.link, a.keys, a.actions);
  recordContact(a.contact, {a.cfg.Interval, platform::ownPid(), a.started}, unixNow(),
                std::chrono::steady_clock::now());
  collection::endPasses(a.pass);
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
  logf("[+] Nydo EDR Agent (Go) %s em %s -> %s",
       {kVersion, logSafe(a.link.host), logSafe(a.link.server)});
  logf("    máquina: %s · %s (%s) · modo: %s · %d fonte(s)",
       {a.link.ident.AgentID, a.link.ident.OsName, a.link.ident.Arch,
        a.actions.enforce ? "EXECUTAR (--enforce)" : "SIMULAÇÃO", int64_t(a.cfg.Sources.size())});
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

}  // namespace de::runtime
