#include "tools/central/queue.h"

#include <algorithm>

#include "agent/io/log.h"
#include "agent/json/value.h"
#include "agent/platform/platform.h"
#include "tools/central/central.h"
#include "tools/central/json_copy.h"

namespace de::central {

namespace {

bool plainText(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

error parseOne(json::value v, size_t index, newCommand& out) {
  std::string where = "command " + std::to_string(index) + ": ";
  if (!v.isObject()) return error::of(where + "not an object");
  json::value agent = v.find("agent_id"), action = v.find("action"), params = v.find("params");
  if (!agent.isString() || !plainText(agent.asString(), 128))
    return error::of(where + "agent_id must be a non-empty text");
  if (!action.isString() || !plainText(action.asString(), 128))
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

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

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

void scanQueueDir(server& c) {
  const std::string& dir = c.opts.queueDir;
  std::vector<std::string> names;
  if (!platform::listDir(dir, names).ok()) return;  // reported once at start
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || !endsWith(name, ".json") || c.queueStuck.count(name))
      continue;
    std::string path = platform::pathJoin(dir, name);
    platform::fileInfo info;
    if (!platform::statFile(path, info).ok() || info.isDir) continue;
    std::string text;
    error e = platform::readWholeFile(path, text);
    std::vector<newCommand> cmds;
    if (e.ok()) e = parseCommandList(text, cmds);
    if (!e.ok()) {
      if (nowSeconds() - info.mtime < 2) continue;  // perhaps still being written
      if (platform::renameFile(path, path + ".bad").ok() || c.queueStuck.insert(name).second)
        logf("[!] queue file %s refused: %s", {name, e.message});
      continue;
    }
    // Renamed before queuing: a file that cannot be moved out of the way is
    // never queued again and again at every scan.
    std::string done = path + ".done";
    if (error r = platform::renameFile(path, done); !r.ok()) {
      if (c.queueStuck.insert(name).second)
        logf("[!] queue file %s left alone: %s", {name, r.message});
      continue;
    }
    std::vector<int64_t> ids;
    if (error q = queueCommands(*c.db, cmds, "file:" + name, nowPrecise(), ids); !q.ok()) {
      logf("[!] queue file %s not queued: %s", {name, q.message});
      platform::renameFile(done, path).ignore();  // tried again at the next scan
      continue;
    }
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    logf("[+] queue file %s: %d command(s) queued, ids %s",
         {name, static_cast<int64_t>(ids.size()), list});
  }
}

}  // namespace de::central
