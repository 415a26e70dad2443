#include "agent/actions/commands.h"

#include <unordered_set>

#include "agent/actions/containment.h"
#include "agent/actions/remediate.h"
#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/json/writer.h"

namespace de::actions {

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

void poll(const protocol::centralLink& link, const protocol::key& k, commandList& out) {
  out.commands.clear();
  protocol::exchangeReply r =
      protocol::doExchange(link, "/api/agent/commands", pollBody(link.ident.AgentID), "", &k);
  if (!r.err.ok() || r.status != 200) return;
  decodeCommands(r.body, out);
}

outcome execute(const actionSettings& settings, int64_t, std::string_view action,
                json::value params) {
  if (action == "remediate") return remediate(settings, params);
  if (action == "block_hash") return blockHash(settings, params);
  if (action == "isolate_host") return isolate(settings, true);
  if (action == "kill_process") return killProcess(settings, params);
  if (action == "unisolate_host") return isolate(settings, false);
  if (action == "quarantine_file") return quarantine(settings, params);
  return outcome{false, "ação desconhecida: " + std::string(action)};
}

void report(const protocol::centralLink& link, const protocol::key& k,
            const std::vector<result>& results) {
  if (results.empty()) return;
  // The outcome is ignored: the results are already in the log.
  protocol::doExchange(link, "/api/agent/commands/report", reportBody(link.ident.AgentID, results),
                       "", &k);
}

void respond(const protocol::centralLink& link, const protocol::keyStore& store,
             const actionSettings& settings) {
  std::unordered_set<std::string> polled;
  // Copies of the keys: an action cannot change the store, but the copies
  // keep the round independent of it all the same.
  std::vector<protocol::key> keys;
  for (const auto& [id, k] : store.keys) {
    if (k && polled.insert(k->KeyID).second) keys.push_back(*k);
  }
  commandList list;
  for (const protocol::key& k : keys) {
    poll(link, k, list);
    if (list.commands.empty()) continue;
    logf("[i] %d ação(ões) aprovada(s)", {int64_t(list.commands.size())});
    std::vector<result> results;
    results.reserve(list.commands.size());
    for (const command& c : list.commands) {
      outcome o = execute(settings, c.ID, c.Action, c.Params);
      // The server's action name and the action's text (a command's output
      // among them) are escaped in the log only; the report carries them as
      // they are.
      logf("    #%d %s -> %v: %s", {c.ID, logSafe(c.Action), o.ok, logSafe(o.text)});
      results.push_back(result{c.ID, o.ok, std::move(o.text)});
    }
    report(link, k, results);
  }
}

}  // namespace de::actions
