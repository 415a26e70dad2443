#include "agent/actions/commands.h"

#include <unordered_set>

#include "agent/actions/containment.h"
#include "agent/actions/remediate.h"
#include "agent/json/writer.h"
#include "agent/protocol/exchange.h"
#include "agent/runtime/log.h"

namespace de {

std::string pollBody(std::string_view agentId) {
  std::string out;
  json::objectWriter w(out);
  w.str("agent_id", agentId);
  w.close();
  return out;
}

std::string reportBody(std::string_view agentId, const std::vector<result>& results) {
  std::string out;
  json::objectWriter w(out);
  w.str("agent_id", agentId);
  std::string& arr = w.key("results");
  arr += '[';
  for (size_t i = 0; i < results.size(); i++) {
    if (i) arr += ',';
    json::objectWriter r(arr);
    r.integer("id", results[i].ID);
    r.flag("ok", results[i].OK);
    // Bytes cut out of a character (or a legacy code page) become \ufffd here.
    r.str("result", results[i].Result);
    r.close();
  }
  arr += ']';
  w.close();
  return out;
}

void decodeCommands(std::string_view body, commandList& out) {
  out.commands.clear();
  if (!out.doc.parse(body)) return;
  json::decoder d;
  json::value list = d.array(out.doc.root(), "commands");
  out.commands.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    json::value v = list.at(i);
    command c;
    // An element of the wrong type still counts, as an empty command.
    if (v.isObject()) {
      d.integer(v, "id", c.ID);
      d.text(v, "action", c.Action);
      c.Params = d.object(v, "params");
    }
    out.commands.push_back(std::move(c));
  }
}

void poll(agent& a, const key& k, commandList& out) {
  out.commands.clear();
  exchangeReply r = doExchange(a, "/api/agent/commands", pollBody(a.ident.AgentID), "", &k);
  if (r.err || r.status != 200) return;
  decodeCommands(r.body, out);
}

outcome execute(agent& a, int64_t, std::string_view action, json::value params) {
  if (action == "remediate") return remediate(a, params);
  if (action == "block_hash") return blockHash(a, params);
  if (action == "isolate_host") return isolate(a, true);
  if (action == "kill_process") return killProcess(a, params);
  if (action == "unisolate_host") return isolate(a, false);
  if (action == "quarantine_file") return quarantine(a, params);
  return outcome{false, "ação desconhecida: " + std::string(action)};
}

void report(agent& a, const key& k, const std::vector<result>& results) {
  if (results.empty()) return;
  // The outcome is ignored: the results are already in the log.
  doExchange(a, "/api/agent/commands/report", reportBody(a.ident.AgentID, results), "", &k);
}

void respond(agent& a) {
  std::unordered_set<std::string> polled;
  // Copies of the keys: an action cannot change the store, but the copies
  // keep the round independent of it all the same.
  std::vector<key> keys;
  for (const auto& [id, k] : a.keys) {
    if (k && polled.insert(k->KeyID).second) keys.push_back(*k);
  }
  commandList list;
  for (const key& k : keys) {
    poll(a, k, list);
    if (list.commands.empty()) continue;
    logf("[i] %d ação(ões) aprovada(s)", {int64_t(list.commands.size())});
    std::vector<result> results;
    results.reserve(list.commands.size());
    for (const command& c : list.commands) {
      outcome o = execute(a, c.ID, c.Action, c.Params);
      logf("    #%d %s -> %v: %s", {c.ID, c.Action, o.ok, o.text});
      results.push_back(result{c.ID, o.ok, std::move(o.text)});
    }
    report(a, k, results);
  }
}

}  // namespace de
