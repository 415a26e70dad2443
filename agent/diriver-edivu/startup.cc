#include "agent/diriver-edivu/startup.h"

#include "agent/diriver-edivu/config_complete.h"
#include "agent/diriver-edivu/config_file.h"
#include "agent/platform/platform.h"

namespace de {

const char kAgentUsage[] =
    "uso: diriver-edivu --config <json>  |  --server <url> --token <nydo_...> --path <glob> "
    "[--vendor rustinel|wazuh] [--enforce]";
const char kRelayUsage[] =
    "uso (relay): diriver-edivu --relay --listen :8787 --server "
    "https://central.example.com:8787 [--insecure]";

startPlan planStart(const std::vector<std::string>& argv, const std::string& defaultState) {
  startPlan plan;
  auto stop = [&](std::string line) {
    plan.mode = startMode::endNow;
    plan.status = 2;
    plan.stderrText = std::move(line);
    plan.stderrText += "\n";
    return plan;
  };

  parsedOptions parsed = parseOptions(argv, defaultState);
  if (parsed.stop) {
    plan.status = parsed.status;
    plan.stderrText = std::move(parsed.stderrText);
    return plan;
  }
  const options& o = parsed.opts;

  // Relay mode reads no configuration file, whatever --config says.
  if (o.relay) {
    if (o.server.empty()) return stop(kRelayUsage);
    plan.mode = startMode::serveRelay;
    plan.central = trimTrailingSlashes(o.server);
    plan.listen = o.listen;
    plan.insecure = o.insecure;
    return plan;
  }

  config cfg;
  if (!o.config.empty()) {
    if (error err = loadConfigFile(o.config, cfg); !err.ok()) return stop(err.message);
  } else {
    if (o.server.empty() || o.token.empty() || o.path.empty()) return stop(kAgentUsage);
    cfg.Server = o.server;
    sourceCfg s;
    s.Vendor = o.vendor;
    s.Path = o.path;
    s.Token = o.token;
    s.Start = o.start;
    cfg.Sources.push_back(std::move(s));
  }
  cfg = completeConfig(std::move(cfg), o);
  // A file (or a device) where the state folder should be would take no key
  // and no offset: every start would enroll again and resend everything,
  // silently. A folder that does not exist yet is made at the first write.
  platform::fileInfo info;
  if (!cfg.State.empty() && platform::statFile(cfg.State, info).ok() && !info.isDir) {
    return stop("a pasta de estado não é uma pasta: " + cfg.State);
  }
  plan.mode = startMode::runAgent;
  plan.cfg = std::move(cfg);
  plan.once = o.once;
  return plan;
}

}  // namespace de
