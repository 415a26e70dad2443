#include "agent/service-host/status_gather.h"

#include <algorithm>
#include <set>

#include "agent/collection/glob.h"
#include "agent/collection/read_state.h"
#include "agent/common/text.h"
#include "agent/diriver-edivu/config_complete.h"
#include "agent/diriver-edivu/config_file.h"
#include "agent/io/files.h"
#include "agent/json/value.h"
#include "agent/machine/identity.h"
#include "agent/platform/platform.h"
#include "agent/protocol/key_store.h"
#include "agent/service-host/host_settings.h"
#include "agent/service-host/status_log.h"

namespace de::service {
namespace {

std::string tail6(std::string_view token) {
  return std::string(token.size() > 6 ? token.substr(token.size() - 6) : token);
}

// The file's text, or "" with the reason in problems. A missing file is
// said only when `needed`; a ".tmp" beside it (a write under way, or one
// that stopped before its rename) is always said, since what it holds is not
// what the agent reads.
std::string readPart(statusReport& r, const std::string& path, const std::string& name, bool needed,
                     bool& found, int64_t limit = kStatusSmallRead) {
  found = false;
  if (!platform::pathAbsent(path + ".tmp")) {
    r.problems.push_back(name + ".tmp presente: gravação em andamento ou interrompida");
  }
  std::string text;
  if (platform::pathAbsent(path)) {
    if (needed) r.problems.push_back(name + " ausente");
    return text;
  }
  if (error e = platform::readWholeFile(path, text, limit); !e.ok()) {
    r.problems.push_back(name + " ilegível: " + logSafe(e.message, 512));
    return text;
  }
  found = true;
  return text;
}

bool jsonObject(std::string_view text) {
  json::document doc;
  return doc.parse(text) && doc.root().isObject();
}

int64_t wholeSeconds(const json::value& v) {
  if (!v.isNumber()) return 0;
  double d = v.asNumber();
  return d > 0 && d < 1e15 ? int64_t(d) : 0;
}

std::string textOf(const json::value& v) {
  return v.isString() ? std::string(v.asString()) : std::string();
}

std::optional<bool> flagOf(const json::value& v) {
  if (!v.isBool()) return std::nullopt;
  return v.asBool();
}

void readContact(statusReport& r, const std::map<std::string, size_t>& byKey) {
  bool found = false;
  std::string text = readPart(r, contactPath(r.dataDir), "contact.json", false, found);
  if (!found) return;
  json::document doc;
  if (!doc.parse(text) || !doc.root().isObject()) {
    r.contact.problem = "contact.json danificado";
    r.problems.push_back(r.contact.problem);
    return;
  }
  json::value root = doc.root();
  contactFacts& c = r.contact;
  c.present = true;
  c.written = wholeSeconds(root.find("written"));
  c.started = wholeSeconds(root.find("started"));
  c.ok = wholeSeconds(root.find("ok"));
  c.failed = wholeSeconds(root.find("failed"));
  c.error = textOf(root.find("error"));
  c.latestFailed = flagOf(root.find("failing"));
  c.pid = wholeSeconds(root.find("pid"));
  json::value interval = root.find("interval");
  if (interval.isNumber()) c.interval = interval.asNumber();
  json::value sources = root.find("sources");
  if (!sources.isObject()) return;
  for (size_t i = 0; i < sources.size(); i++) {
    auto at = byKey.find(std::string(sources.keyAt(i)));
    if (at == byKey.end()) continue;
    json::value s = sources.at(i);
    sourceStatus& src = r.sources[at->second];
    src.lastOk.at = wholeSeconds(s.find("ok"));
    src.lastFailed.at = wholeSeconds(s.find("failed"));
    src.lastFailed.text = textOf(s.find("error"));
    src.latestFailed = flagOf(s.find("failing"));
  }
}

fileStatus lookAtFile(const std::string& path, const collection::fileTable& listed) {
  fileStatus f;
  f.path = path;
  auto at = listed.find(path);
  if (at != listed.end()) {
    f.listed = true;
    if (at->second) f.offset = at->second->Off;
  }
  platform::fileInfo info;
  if (platform::statFile(path, info).ok() && !info.isDir) {
    f.present = true;
    f.size = info.size;
    f.changed = info.mtime;
    // A file shorter than its offset was truncated or replaced: the agent
    // reads it again from the start.
    f.unsent = f.listed && f.size >= f.offset ? f.size - f.offset : f.size;
  }
  return f;
}

void gatherAgent(statusReport& r) {
  config cfg;
  bool found = false;
  std::string text = readPart(r, configPath(r.stateDir), "agent.json", true, found);
  if (found && !decodeConfig(text, cfg)) {
    r.problems.push_back("agent.json inválido");
  }
  r.server = trimTrailingSlashes(cfg.Server);
  r.interval = cfg.Interval != 0 ? cfg.Interval : kDefaultInterval;
  r.dataDir = cfg.State.empty() ? r.stateDir : cfg.State;

  protocol::keyStore keys;
  text = readPart(r, protocol::keysPath(r.dataDir), "keys.json", false, found);
  if (found) {
    if (jsonObject(text)) {
      protocol::decodeKeys(keys, text);
    } else {
      r.problems.push_back("keys.json danificado");
    }
  }
  collection::readState reads;
  text = readPart(r, collection::statePath(r.dataDir), "state.json", false, found, kStateFileLimit);
  if (found) {
    if (jsonObject(text)) {
      collection::decodeState(reads, text);
    } else {
      r.problems.push_back("state.json danificado");
    }
  }

  std::map<std::string, size_t> byKey;
  std::set<std::string> tokenIds;
  static const collection::fileTable kNoFiles;
  for (sourceCfg src : cfg.Sources) {
    if (src.Vendor.empty()) src.Vendor = "rustinel";
    sourceStatus s;
    s.vendor = src.Vendor;
    s.glob = src.Path;
    s.tokenTail = tail6(src.Token);
    s.tokenId = machine::tid(src.Token);
    s.key = sourceKey(src);
    auto st = reads.state.find(s.key);
    const collection::fileTable& listed = st == reads.state.end() ? kNoFiles : st->second;
    std::set<std::string> paths;
    for (std::string& p : collection::expandGlob(src.Path)) paths.insert(std::move(p));
    for (const auto& [p, rec] : listed) paths.insert(p);
    for (const std::string& p : paths) {
      fileStatus f = lookAtFile(p, listed);
      auto up = r.log.uploads.find(s.vendor + "|" + logSafe(platform::baseName(p)));
      if (up != r.log.uploads.end()) f.upload = up->second;
      r.unsentTotal += f.unsent;
      s.files.push_back(std::move(f));
    }
    if (tokenIds.insert(s.tokenId).second) {
      enrollment e;
      e.tokenId = s.tokenId;
      e.tokenTail = s.tokenTail;
      auto k = keys.keys.find(s.tokenId);
      if (k != keys.keys.end() && k->second) {
        e.enrolled = true;
        e.keyId = k->second->KeyID;
        e.agentId = k->second->AgentID;
        e.expires = k->second->Expires > 0 ? int64_t(k->second->Expires) : 0;
      }
      r.enrollments.push_back(std::move(e));
    }
    byKey.emplace(s.key, r.sources.size());
    r.sources.push_back(std::move(s));
  }
  readContact(r, byKey);
}

}  // namespace

std::string contactPath(const std::string& dataDir) {
  return platform::pathJoin(dataDir, "contact.json");
}

statusReport gatherStatus(const statusInputs& in) {
  statusReport r;
  r.now = in.now;
  r.stateDir = in.stateDir;
  r.dataDir = in.stateDir;
  r.behindLimit = in.behindLimit;
  r.serviceKnown = in.serviceKnown;
  r.serviceProblem = in.serviceProblem;
  r.service = in.service;
  r.log = readServiceLog(logPath(in.stateDir), in.now);
  for (const std::string& p : r.log.problems) r.problems.push_back("log: " + p);

  hostSettings settings;
  if (error e = loadHostSettings(in.stateDir, settings); !e.ok()) {
    r.problems.push_back(logSafe(e.message, 512));
  }
  r.relay = settings.relay;
  r.mode = settings.relay ? "relay" : "agent";
  if (settings.relay) {
    r.server = settings.server;
  } else {
    gatherAgent(r);
  }
  return r;
}

}  // namespace de::service
