#include "agent/service-host/install_plan.h"

#include <utility>
#include <vector>

#include "agent/common/text.h"
#include "agent/common/url.h"
#include "agent/json/value.h"
#include "agent/json/value_writer.h"
#include "agent/json/writer.h"

namespace de::service {
namespace {

// One member to set: its name as the agent reads it, its value as JSON.
struct memberSet {
  std::string_view name;
  std::string json;
};

std::string jsonText(std::string_view s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

std::string jsonFlag(bool on) {
  return on ? "true" : "false";
}

// The object with each named member set. The agent matches names in any
// letter case and takes the last: the first member so named takes the new
// value, later ones go, and a name not there is added at the end. Every other
// member is written back as it was.
std::string setMembers(json::value obj, const std::vector<memberSet>& sets) {
  std::string out;
  json::objectWriter w(out);
  std::vector<bool> done(sets.size());
  for (size_t i = 0; i < obj.size(); i++) {
    std::string_view key = obj.keyAt(i);
    size_t k = 0;
    while (k < sets.size() && !equalFold(key, sets[k].name)) k++;
    if (k == sets.size()) {
      json::writeValue(w.key(key), obj.at(i));
    } else if (!done[k]) {
      done[k] = true;
      w.key(sets[k].name) += sets[k].json;
    }
  }
  for (size_t k = 0; k < sets.size(); k++) {
    if (!done[k]) w.key(sets[k].name) += sets[k].json;
  }
  w.close();
  return out;
}

// The given properties as the log may show them: the token by name only, a
// server's password masked.
std::string givenList(const installProperties& p) {
  const std::pair<const char*, const std::string*> all[] = {
      {"SERVER", &p.server},     {"TOKEN", &p.token}, {"ALERTPATH", &p.path},
      {"VENDOR", &p.vendor},     {"START", &p.start}, {"ENFORCE", &p.enforce},
      {"INSECURE", &p.insecure}, {"RELAY", &p.relay}, {"LISTEN", &p.listen},
  };
  std::string out;
  for (auto [name, value] : all) {
    if (value->empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
    if (value == &p.token) continue;
    out += "=" + (value == &p.server ? redactUrl(*value) : *value);
  }
  return out;
}

// Names of the properties among these that were given (or, with given
// false, that were not), joined by ", ".
std::string namesOf(std::initializer_list<std::pair<const char*, const std::string*>> props,
                    bool given = true) {
  std::string out;
  for (auto [name, value] : props) {
    if (value->empty() != given) out += std::string(out.empty() ? "" : ", ") + name;
  }
  return out;
}

std::string agentNote(const installChoice& c) {
  return "agent configured in " + configPath(c.agent.state) + ": server " +
         redactUrl(c.agent.server) + ", alert files " + c.agent.path +
         (c.agent.enforce ? ", enforcement on" : ", simulation");
}

// TOKEN, ALERTPATH, VENDOR and START set on the one source of the kept file;
// sources is the list the agent reads (absent: none).
error setSource(const installProperties& p, const installChoice& c, json::value sources,
                const std::string& file, std::string& out) {
  std::vector<memberSet> sets;
  if (!p.vendor.empty()) sets.push_back({"vendor", jsonText(c.agent.vendor)});
  if (!p.path.empty()) sets.push_back({"path", jsonText(p.path)});
  if (!p.token.empty()) sets.push_back({"token", jsonText(p.token)});
  if (!p.start.empty()) sets.push_back({"start", jsonText(c.agent.start)});
  std::string names = namesOf(
      {{"TOKEN", &p.token}, {"ALERTPATH", &p.path}, {"VENDOR", &p.vendor}, {"START", &p.start}});
  size_t count = 0;
  for (size_t i = 0; i < sources.size(); i++) count += sources.at(i).isObject();
  if (count > 1) {
    return error::of(file + " has " + std::to_string(count) + " sources: " + names +
                     " name no one of them; set them in the file itself");
  }
  out = "[";
  for (size_t i = 0; i < sources.size(); i++) {
    if (i) out += ',';
    json::value s = sources.at(i);
    if (s.isObject()) {
      out += setMembers(s, sets);
    } else {
      json::writeValue(out, s);
    }
  }
  if (count == 0) {
    if (p.token.empty() || p.path.empty()) {
      return error::of(file + " has no source to set " + names +
                       " on: give TOKEN and ALERTPATH to add one");
    }
    // A new source, whole: the vendor and start defaulted as on a first
    // installation.
    std::vector<memberSet> whole = {{"vendor", jsonText(c.agent.vendor)},
                                    {"path", jsonText(p.path)},
                                    {"token", jsonText(p.token)},
                                    {"start", jsonText(c.agent.start)}};
    if (sources.size()) out += ',';
    out += setMembers(json::value(), whole);
  }
  out += ']';
  return {};
}

error planAgent(const installProperties& p, const installChoice& c, const keptFiles& kept,
                installPlan& out) {
  const std::string file = configPath(p.state);
  if (!p.listen.empty()) {
    return error::of(
        "LISTEN is a site relay's address and an agent has none (RELAY=1 makes a "
        "relay)");
  }
  // service.conf chooses the agent when it is missing too; it is written so
  // that the folder says what the installation made.
  if (!kept.host || kept.host->relay) out.host = formatHostSettings(hostSettings{});
  bool whole = !p.server.empty() && !p.token.empty() && !p.path.empty();
  json::document doc;
  bool readable =
      kept.config && doc.parse(*kept.config) && (doc.root().isObject() || doc.root().isNull());
  if (!kept.config || (!readable && whole)) {
    if (!whole) {
      std::string lacking =
          namesOf({{"SERVER", &p.server}, {"TOKEN", &p.token}, {"ALERTPATH", &p.path}}, false);
      // What is missing leads the line: it is what the administrator must add.
      return error::of("an agent needs SERVER, TOKEN and ALERTPATH together; missing: " + lacking +
                       " (no agent configuration to keep in " + p.state + ")");
    }
    out.config = agentConfigJson(c.agent);
    out.host = formatHostSettings(hostSettings{});
    out.note = agentNote(c);
    return {};
  }
  if (!readable) {
    return error::of(file +
                     " is not a JSON object the agent can read: correct it, or give SERVER, "
                     "TOKEN and ALERTPATH to write it anew");
  }
  json::value root = doc.root();
  std::vector<memberSet> sets;
  if (!p.server.empty()) sets.push_back({"server", jsonText(p.server)});
  if (!p.enforce.empty()) sets.push_back({"enforce", jsonFlag(c.agent.enforce)});
  if (!p.insecure.empty()) sets.push_back({"insecure", jsonFlag(c.agent.insecure)});
  if (!p.token.empty() || !p.path.empty() || !p.vendor.empty() || !p.start.empty()) {
    json::decoder d;
    json::value sources = d.array(root, "sources");
    if (d.failed) return error::of(file + ": its sources are not a list");
    std::string list;
    if (error e = setSource(p, c, sources, file, list); !e.ok()) return e;
    sets.push_back({"sources", std::move(list)});
  }
  // Only RELAY=0 may have been given: the file needs no change.
  if (!sets.empty()) out.config = setMembers(root, sets);
  out.note = "the configuration in " + p.state + " is kept, with " + givenList(p) + " applied";
  return {};
}

error planRelay(const installProperties& p, const installChoice& c, const keptFiles& kept,
                installPlan& out) {
  bool wasRelay = kept.host && kept.host->relay;
  std::string agentOnly = namesOf({{"TOKEN", &p.token},
                                   {"ALERTPATH", &p.path},
                                   {"VENDOR", &p.vendor},
                                   {"START", &p.start},
                                   {"ENFORCE", &p.enforce}});
  if (!agentOnly.empty()) {
    return error::of(agentOnly + (agentOnly.find(',') == std::string::npos ? " is" : " are") +
                     " for an agent, not a site relay" +
                     (p.relay.empty() ? " (this machine runs the site relay; RELAY=0 makes it an "
                                        "agent)"
                                      : ""));
  }
  hostSettings s = wasRelay ? *kept.host : hostSettings{};
  s.relay = true;
  std::string from;
  if (!p.server.empty()) {
    s.server = p.server;
  } else if (!wasRelay) {
    // An agent made a relay forwards to the server it reported to.
    json::document doc;
    std::string server;
    bool insecure = false;
    if (kept.config && doc.parse(*kept.config)) {
      json::decoder d;
      d.text(doc.root(), "server", server);
      d.flag(doc.root(), "insecure", insecure);
    }
    if (server.empty() || !isHttpUrl(server)) {
      return error::of("a relay needs SERVER, the central server's URL");
    }
    s.server = server;
    s.insecure = insecure;
    from = " (the server agent.json names)";
  }
  if (!p.listen.empty()) s.listen = p.listen;
  if (!p.insecure.empty()) s.insecure = c.agent.insecure;
  out.host = formatHostSettings(s);
  out.note =
      "site relay configured: listening on " + s.listen + ", central " + redactUrl(s.server) + from;
  return {};
}

}  // namespace

error planInstall(const installProperties& p, const keptFiles& kept, installPlan& out) {
  out = installPlan{};
  installChoice c;
  if (error e = checkInstall(p, c); !e.ok()) return e;
  if (givenList(p).empty()) {
    if (!kept.config && !kept.host && kept.hostError.empty()) {
      return error::of(
          "nothing to configure: give SERVER, TOKEN and ALERTPATH for an agent, or RELAY=1 and "
          "SERVER for a site relay");
    }
    out.note = "no settings given: the configuration in " + p.state + " is kept";
    return {};
  }
  // A service.conf that cannot be read says nothing about what runs: only a
  // RELAY given says what to write in its place.
  if (!kept.hostError.empty() && p.relay.empty()) {
    return error::of(kept.hostError +
                     "; give RELAY=0 (an agent) or RELAY=1 (a site relay) to "
                     "write it anew");
  }
  bool relay = p.relay.empty() ? kept.host && kept.host->relay : c.relay;
  return relay ? planRelay(p, c, kept, out) : planAgent(p, c, kept, out);
}

}  // namespace de::service
