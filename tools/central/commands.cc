#include "tools/central/commands.h"

#include "agent/common/clock.h"
#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "tools/central/queue.h"

namespace de::central {

namespace {

// The agent reads at most 1 MiB of a reply; the commands handed out in one
// reply stay well below that so none is delivered in a reply it cannot read.
constexpr size_t kReplyBudget = 768 * 1024;
constexpr size_t kMaxCommandsPerReply = 100;

}  // namespace

outgoing handlePoll(store& db, credentials& creds, const incoming& in, std::string_view path) {
  keyRow key;
  outgoing fail;
  if (!checkSigned(db, creds, in, path, key, fail)) return fail;
  // The key, not the body, says which machine asks: a key holder cannot
  // collect the commands meant for another agent.
  std::vector<pendingCommand> cmds;
  double now = unixPrecise();
  bool regular = false;
  if (error e = takeCommands(db, key, kReplyBudget, kMaxCommandsPerReply, now, cmds, regular);
      !e.ok())
    return jsonError(500, "storage", e.message);

  outgoing out;
  json::objectWriter w(out.body);
  std::string& list = w.key("commands");
  list += '[';
  std::string ids;
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) list += ',';
    json::objectWriter cw(list);
    cw.integer("id", cmds[i].id);
    cw.str("action", cmds[i].action);
    cw.key("params") += cmds[i].params;  // stored as JSON written by this server
    cw.close();
    ids += (i ? "," : " ids=") + std::to_string(cmds[i].id);
  }
  list += ']';
  w.close();
  out.note = "agent=" + key.agentID + " commands=" + std::to_string(cmds.size()) + ids;
  return out;
}

outgoing handleReport(store& db, credentials& creds, const incoming& in, std::string_view path) {
  keyRow key;
  outgoing fail;
  if (!checkSigned(db, creds, in, path, key, fail)) return fail;

  json::document doc;
  if (!doc.parse(in.body) || !doc.root().isObject())
    return jsonError(400, "body is not a JSON object");
  json::value results = doc.root().find("results");
  if (!results.isArray()) return jsonError(400, "results is not an array");
  std::vector<reportRow> rows;
  for (size_t i = 0; i < results.size(); ++i) {
    json::value r = results.at(i);
    json::value id = r.find("id"), ok = r.find("ok"), text = r.find("result");
    if (!r.isObject() || !id.isInteger() || !ok.isBool() || !text.isString())
      return jsonError(400, "a result is not {id, ok, result}");
    rows.push_back({id.asInt(), ok.asBool(), std::string(text.asString())});
  }
  if (error e = saveReports(db, key, rows, unixPrecise()); !e.ok())
    return jsonError(500, "storage", e.message);

  outgoing out;
  json::objectWriter w(out.body);
  w.integer("stored", static_cast<int64_t>(rows.size()));
  w.close();
  out.note = "agent=" + key.agentID + " results=" + std::to_string(rows.size());
  return out;
}

outgoing handleAdminCommands(store& db, const incoming& in) {
  // Queuing commands is the analyst's approval; only someone on this host
  // may give it.
  if (!in.loopback) return jsonError(403, "admin requests only from loopback");
  std::vector<newCommand> cmds;
  if (error e = parseCommandList(in.body, cmds); !e.ok()) return jsonError(400, e.message);
  std::vector<int64_t> ids;
  if (error e = queueCommands(db, cmds, "admin", unixPrecise(), ids); !e.ok())
    return jsonError(500, "storage", e.message);

  outgoing out;
  json::objectWriter w(out.body);
  std::string& list = w.key("queued");
  list += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ',';
    json::writeInt(list, ids[i]);
  }
  list += ']';
  w.close();
  out.note = "queued=" + std::to_string(ids.size());
  return out;
}

}  // namespace de::central
