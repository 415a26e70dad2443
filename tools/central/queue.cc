#include "tools/central/queue.h"

#include <algorithm>

#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "agent/platform/platform.h"
#include "tools/central/json_copy.h"
#include "tools/central/text_checks.h"

namespace de::central {

namespace {

// Longest agent id or action name a command may carry.
constexpr size_t kMaxName = 128;

// Longest queue file read, as long as a body the admin endpoint takes.
constexpr int64_t kMaxQueueFile = 64 << 20;

error parseOne(json::value v, size_t index, newCommand& out) {
  std::string where = "command " + std::to_string(index) + ": ";
  if (!v.isObject()) return error::of(where + "not an object");
  json::value agent = v.find("agent_id"), action = v.find("action"), params = v.find("params");
  if (!agent.isString() || !plainText(agent.asString(), kMaxName))
    return error::of(where + "agent_id must be a non-empty text");
  if (!action.isString() || !plainText(action.asString(), kMaxName))
    return error::of(where + "action must be a non-empty text");
  out.agentID = std::string(agent.asString());
  out.action = std::string(action.asString());
  out.params.clear();
  if (params.isObject())
    writeValue(out.params, params);
  else if (!params.present() || params.isNull())
    out.params = "{}";
  else
    return error::of(where + "params must be an object");
  if (out.params.size() > kMaxParamsBytes) return error::of(where + "params too large");
  return {};
}

bool knownAction(std::string_view action) {
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return hexValue(ch) >= 0; });
}

// The params object for the action from its fields; when several fields are
// wrong, the fault is that of the last one checked.
std::string paramsFromFields(std::string_view action, const commandField& field,
                             commandFault& fault) {
  std::string out;
  json::objectWriter w(out);
  if (action == "remediate") {
    std::string command(trimSpace(field("command")));
    if (command.empty()) fault = commandFault::command;
    w.str("command", command);
    if (std::string shell = field("shell"); !shell.empty()) w.str("shell", shell);
    if (std::string t(trimSpace(field("timeout"))); !t.empty()) {
      int64_t v = 0;
      if (!parseWhole(t, v)) fault = commandFault::timeout;
      w.integer("timeout", v);
    }
  } else if (action == "kill_process") {
    std::string pid(trimSpace(field("pid"))), process = field("process");
    int64_t v = 0;
    if (!pid.empty()) {
      if (!parseWhole(pid, v) || v <= 0) fault = commandFault::pid;
      w.integer("pid", v);
    }
    if (!process.empty()) w.str("process", process);
    if (pid.empty() && process.empty()) fault = commandFault::processOrPid;
  } else if (action == "block_hash") {
    std::string hash(trimSpace(field("sha256")));
    if (hash.size() != 64 || !hexDigits(hash)) fault = commandFault::sha256;
    w.str("sha256", hash);
  } else if (action == "quarantine_file") {
    std::string path = field("path");
    if (trimSpace(path).empty()) fault = commandFault::path;
    w.str("path", path);
  }
  w.close();
  return out;
}

}  // namespace

commandFault commandFromFields(const commandField& field, newCommand& out) {
  out.agentID = field("agent");
  out.action = field("action");
  out.params.clear();
  if (!plainText(out.agentID, kMaxName)) return commandFault::agentID;
  if (!knownAction(out.action)) return commandFault::action;
  commandFault fault = commandFault::none;
  out.params = paramsFromFields(out.action, field, fault);
  if (fault == commandFault::none && out.params.size() > kMaxParamsBytes)
    fault = commandFault::paramsSize;
  return fault;
}

error parseCommandList(std::string_view text, std::vector<newCommand>& out) {
  json::document doc;
  if (!doc.parse(text)) return error::of("not valid JSON");
  json::value root = doc.root();
  std::vector<newCommand> cmds;
  if (root.isObject()) {
    cmds.emplace_back();
    if (error e = parseOne(root, 0, cmds.back()); !e.ok()) return e;
  } else if (root.isArray()) {
    cmds.resize(root.size());
    for (size_t i = 0; i < root.size(); ++i)
      if (error e = parseOne(root.at(i), i, cmds[i]); !e.ok()) return e;
  } else {
    return error::of("expected a list of commands");
  }
  out = std::move(cmds);
  return {};
}

void scanQueueDir(commandQueue& queue, store& db) {
  const std::string& dir = queue.dir;
  std::vector<std::string> names;
  if (!platform::listDir(dir, names).ok()) return;  // reported once at start
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || !name.ends_with(".json") || queue.stuck.count(name))
      continue;
    std::string path = platform::pathJoin(dir, name);
    platform::fileInfo info;
    if (!platform::statFile(path, info).ok()) continue;
    std::string text;
    bool regular = true;
    error e = platform::readWholeFile(path, text, kMaxQueueFile, &regular);
    // A FIFO, a device or a folder under a queue name is never read: one
    // with nobody writing to it would hold the whole server.
    if (!regular) {
      if (queue.skipped.insert(name).second)
        logf("[!] queue file %s skipped: not a regular file", {logSafe(name)});
      continue;
    }
    queue.skipped.erase(name);
    std::vector<newCommand> cmds;
    if (e.ok()) e = parseCommandList(text, cmds);
    if (!e.ok()) {
      if (unixSeconds() - info.mtime < 2) continue;  // perhaps still being written
      if (platform::renameFile(path, path + ".bad").ok() || queue.stuck.insert(name).second)
        logf("[!] queue file %s refused: %s", {logSafe(name), logSafe(e.message)});
      continue;
    }
    // Renamed before queuing: a file that cannot be moved out of the way is
    // never queued again and again at every scan.
    std::string done = path + ".done";
    if (error r = platform::renameFile(path, done); !r.ok()) {
      if (queue.stuck.insert(name).second)
        logf("[!] queue file %s left alone: %s", {logSafe(name), logSafe(r.message)});
      continue;
    }
    std::vector<int64_t> ids;
    if (error q = queueCommands(db, cmds, "file:" + name, unixPrecise(), ids); !q.ok()) {
      logf("[!] queue file %s not queued: %s", {logSafe(name), logSafe(q.message)});
      platform::renameFile(done, path).ignore();  // tried again at the next scan
      continue;
    }
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    logf("[+] queue file %s: %d command(s) queued, ids %s",
         {logSafe(name), static_cast<int64_t>(ids.size()), list});
  }
}

}  // namespace de::central
