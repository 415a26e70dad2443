// The console's three pages and the approval of a command. Every text that
// came from an agent or an analyst goes through appendEscaped on its way
// into a page.
#include "tools/central/console/console_pages.h"

#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "tools/central/console/console_html.h"
#include "tools/central/crypto.h"
#include "tools/central/queue.h"
#include "tools/central/text_checks.h"

namespace de::central {

namespace {

constexpr int kAgentsPerPage = 50;
constexpr int kAlertsPerPage = 50;
constexpr int kCommandsPerPage = 25;
// A command's outcomes shown in the list, newest first; the rest are paged
// on the command's own page, this many at a time.
constexpr int kOutcomesInList = 20;
constexpr int kOutcomesPerPage = 200;
constexpr int kListedAgents = 1000;  // in the filter and target lists
// Longest start of a value shown in a list; the rest is one link away.
constexpr size_t kShownLong = 1000;  // alert lines, results, parameters
constexpr size_t kShownShort = 200;  // facts and health values

struct page {
  std::string nonce = randomHex(16);
  std::string body;
  page& text(std::string_view s) {
    appendEscaped(body, s);
    return *this;
  }
  page& raw(std::string_view s) {
    body += s;
    return *this;
  }
  page& number(int64_t v) {
    body += std::to_string(v);
    return *this;
  }
  page& time(double t) {
    body += timeText(t);
    return *this;
  }
  // At most max bytes of s (cut where a character starts), then a marker
  // with the whole length and a link to the page that shows the value whole.
  // `whole` is the value's full length when s holds only its start.
  page& cut(std::string_view s, size_t max, std::string_view link, int64_t whole = -1) {
    int64_t total = whole >= 0 ? whole : static_cast<int64_t>(s.size());
    if (total <= static_cast<int64_t>(max) && s.size() <= max) return text(s);
    size_t n = std::min(max, s.size());
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    text(s.substr(0, n)).raw("<span class=\"cut\">\u2026 cut, ").number(total);
    raw(" bytes in all");
    if (!link.empty()) raw(": <a href=\"").text(link).raw("\">show whole</a>");
    return raw("</span>");
  }
};

std::string valueLink(std::string_view kind, int64_t id) {
  return "/value?kind=" + std::string(kind) + "&id=" + std::to_string(id);
}

int64_t queryWhole(const std::map<std::string, std::string, std::less<>>& q, std::string_view k) {
  auto it = q.find(k);
  int64_t v = 0;
  return it != q.end() && parseWhole(it->second, v) && v > 0 ? v : 0;
}

std::string queryText(const std::map<std::string, std::string, std::less<>>& q,
                      std::string_view k) {
  auto it = q.find(k);
  return it == q.end() ? std::string() : it->second;
}

webReply storageTrouble(const error& e) {
  webReply o = htmlMessage(500, "Storage error", "The database could not be read.");
  o.note = "storage: " + e.message;
  return o;
}

void option(page& p, std::string_view value, std::string_view label, bool selected) {
  p.raw("<option value=\"").text(value).raw(selected ? "\" selected>" : "\">").text(label);
  p.raw("</option>");
}

void badge(page& p, std::string_view kind, std::string_view label) {
  p.raw("<span class=\"badge ").raw(kind).raw("\">").text(label).raw("</span>");
}

std::string numberText(double v) {
  return v == 0 ? "-" : formatNumber(v);
}

void enrollmentTable(page& p, const agentView& a) {
  p.raw(
      "<div class=\"notice bad clash\">More than one enrollment under this agent id has a live "
      "key: a machine that lost its keys and enrolled again, or another machine using this "
      "id. Commands for the agent go to the first enrollment only; the others get only what is "
      "approved for them by name.</div>");
  p.raw(
      "<table class=\"enrollments\"><thead><tr><th>Enrollment</th><th>Current key</th>"
      "<th>Host</th><th>Address</th><th>OS</th><th>Version</th><th>Enrolled</th>"
      "<th>Last seen</th><th>Gets</th></tr></thead><tbody>");
  bool first = true;
  for (const enrollmentView& e : a.enrollments) {
    p.raw(first ? "<tr class=\"regular\">" : "<tr class=\"clash\">");
    p.raw("<td class=\"mono\">").text(e.enrollment).raw("</td><td class=\"mono\">");
    p.text(e.keyID).raw("</td><td>").cut(e.host, kShownShort, "").raw("</td><td>");
    p.cut(e.ip, kShownShort, "").raw("</td><td>");
    p.cut(e.osName + (e.osVersion.empty() ? "" : " " + e.osVersion), kShownShort, "");
    p.raw("</td><td>").cut(e.version, kShownShort, "").raw("</td><td>").time(e.enrolled);
    p.raw("</td><td>").time(e.lastSeen).raw("</td><td>");
    if (first)
      badge(p, "ok", "the agent's commands");
    else
      badge(p, "bad", "clash: only its own");
    p.raw(" <a href=\"/commands?agent=").text(urlEncoded(a.agentID));
    p.raw("&amp;enrollment=").text(urlEncoded(e.enrollment)).raw("\">approve for it</a>");
    p.raw("</td></tr>");
    first = false;
  }
  p.raw("</tbody></table>");
}

void agentSection(page& p, const agentView& a) {
  bool behind = false, erroring = false;
  for (const sourceHealth& h : a.sources) {
    behind |= h.behind > 0;
    erroring |= !h.error.empty();
  }
  bool clash = a.enrollments.size() > 1;
  std::string facts = valueLink("agent", a.row);
  std::string_view id = std::string_view(a.agentID).substr(0, kShownShort);
  p.raw("<section class=\"agent\" id=\"agent-").text(id).raw("\"><h2>");
  p.cut(a.agentID, kShownShort, facts);
  if (!a.host.empty())
    p.raw(" <span class=\"muted\">").cut(a.host, kShownShort, facts).raw("</span>");
  p.raw(" ");
  if (clash) badge(p, "bad", "enrollment clash");
  if (erroring) badge(p, "bad", "read error");
  if (behind) badge(p, "warn", "behind");
  if (!erroring && !behind && !a.sources.empty()) badge(p, "ok", "up to date");
  p.raw("</h2><div class=\"facts\">");
  auto fact = [&](std::string_view name, std::string_view value) {
    p.raw("<div><span>").text(name).raw("</span>");
    if (value.empty())
      p.raw("-");
    else
      p.cut(value, kShownShort, facts);
    p.raw("</div>");
  };
  fact("Host", a.host);
  std::string os = a.osName.empty() ? a.os : a.osName;
  if (!a.osVersion.empty()) os += " " + a.osVersion;
  if (!a.arch.empty()) os += " (" + a.arch + ")";
  fact("OS", os);
  fact("Agent version", a.version);
  fact("Address", a.ip);
  std::string key = a.keyID;
  if (!key.empty()) {
    key += a.keyRevoked ? ", rotated out" : "";
    key += ", expires " + timeText(static_cast<double>(a.keyExpires));
  }
  fact("Key id", key);
  fact("First seen", timeText(a.firstSeen));
  fact("Last seen", timeText(a.lastSeen));
  if (!a.sources.empty()) {
    const sourceHealth& h = a.sources.front();
    fact("Agent started", timeText(h.started));
    fact("Cycle interval (s)", numberText(h.interval));
  }
  p.raw("</div>");
  if (clash) enrollmentTable(p, a);
  if (a.sources.empty()) {
    p.raw("<p class=\"muted pad\">No health report yet.</p>");
  } else {
    p.raw(
        "<table><thead><tr><th>State</th><th>Vendor</th><th>Path</th><th>Files</th>"
        "<th>Bytes behind</th><th>Newest change</th><th>Last data</th><th>Last read error</th>"
        "<th>Reported</th></tr></thead><tbody>");
    for (const sourceHealth& h : a.sources) {
      std::string whole = valueLink("source", h.row);
      const char* cls = !h.error.empty() ? "erroring" : h.behind > 0 ? "behind" : "current";
      p.raw("<tr class=\"").raw(cls).raw("\"><td>");
      if (!h.error.empty())
        badge(p, "bad", "error");
      else if (h.behind > 0)
        badge(p, "warn", "behind");
      else
        badge(p, "ok", "ok");
      p.raw("</td><td>").cut(h.vendor, kShownShort, whole).raw("</td><td class=\"mono\">");
      p.cut(h.path, kShownShort, whole).raw("</td><td class=\"num\">");
      p.cut(h.files, kShownShort, whole).raw("</td><td class=\"num\">");
      p.cut(h.behindBytes, kShownShort, whole).raw("</td><td>").time(h.newestMtime);
      p.raw("</td><td>").time(h.lastData).raw("</td><td>");
      if (h.error.empty())
        p.raw("-");
      else
        p.cut(h.error, kShownShort, whole);
      p.raw("</td><td>").time(h.clock).raw("</td></tr>");
    }
    p.raw("</tbody></table>");
  }
  p.raw("<p class=\"pad\"><a href=\"/alerts?agent=").text(urlEncoded(a.agentID));
  p.raw("\">Alerts from this agent</a></p></section>");
}

// The words the approval form shows for what is wrong with a command.
const char* problemText(commandFault f) {
  switch (f) {
    case commandFault::none:
      return "";
    case commandFault::agentID:
      return "Choose an agent, or * for every agent.";
    case commandFault::action:
      return "Choose one of the six actions.";
    case commandFault::paramsSize:
      return "The parameters are too large.";
    case commandFault::command:
      return "remediate needs a command line.";
    case commandFault::timeout:
      return "The time limit must be a whole number of seconds.";
    case commandFault::pid:
      return "The process id must be a positive number.";
    case commandFault::processOrPid:
      return "kill_process needs a process id or a name.";
    case commandFault::sha256:
      return "block_hash needs a SHA-256 of 64 hexadecimal digits.";
    case commandFault::path:
      return "quarantine_file needs a file path.";
  }
  return "";
}

// `forAgent` and `enrollment`, when set, aim the form at one enrollment of
// one agent.
void approvalForm(page& p, std::string_view csrf, const std::vector<std::string>& agents,
                  std::string_view forAgent, std::string_view enrollment) {
  p.raw("<h2>Approve a command</h2><form class=\"approve\" method=\"post\" action=\"/commands\">");
  p.raw("<input type=\"hidden\" name=\"csrf\" value=\"").text(csrf).raw("\">");
  if (!enrollment.empty()) {
    p.raw("<input type=\"hidden\" name=\"enrollment\" value=\"").text(enrollment).raw("\">");
    p.raw("<p class=\"notice bad\">For enrollment <span class=\"mono\">").text(enrollment);
    p.raw("</span> of ").cut(forAgent, kShownShort, "").raw(" only.</p>");
  }
  p.raw("<label>For<select name=\"agent\">");
  if (enrollment.empty()) option(p, "*", "every agent (*)", false);
  bool listed = false;
  for (const std::string& a : agents) {
    if (!enrollment.empty() && a != forAgent) continue;
    option(p, a, a, a == forAgent);
    listed |= a == forAgent;
  }
  if (!listed && !forAgent.empty()) option(p, forAgent, forAgent, true);
  p.raw("</select></label><label>Action<select name=\"action\">");
  for (std::string_view a : kActions) option(p, a, a, false);
  p.raw("</select></label>");
  p.raw(
      "<label data-for=\"remediate\">Command line<input type=\"text\" name=\"command\"></label>"
      "<label data-for=\"remediate\">Shell<select name=\"shell\"><option value=\"\">bash "
      "(default)</option><option>powershell</option><option>cmd</option><option>sh</option>"
      "</select></label>"
      "<label data-for=\"remediate\">Time limit (s)<input type=\"text\" name=\"timeout\" "
      "inputmode=\"numeric\" placeholder=\"120\" size=\"6\"></label>"
      "<label data-for=\"kill_process\">Process id<input type=\"text\" name=\"pid\" "
      "inputmode=\"numeric\" size=\"8\"></label>"
      "<label data-for=\"kill_process\">or image name<input type=\"text\" name=\"process\">"
      "</label>"
      "<label data-for=\"block_hash\">SHA-256<input type=\"text\" name=\"sha256\" size=\"66\">"
      "</label>"
      "<label data-for=\"quarantine_file\">File path<input type=\"text\" name=\"path\"></label>"
      "<button type=\"submit\">Approve</button></form>");
}

void outcomeCell(page& p, const commandView& c) {
  if (c.outcomes.empty()) {
    p.raw("<span class=\"badge wait\">waiting for ");
    p.text(c.agentID == "*" ? "the agents' next poll" : "the agent's next poll");
    p.raw("</span>");
    return;
  }
  p.raw("<table class=\"outcomes\"><tbody>");
  for (const commandOutcome& o : c.outcomes) {
    p.raw("<tr><td class=\"mono\">").text(o.agentID).raw("</td><td class=\"nowrap\">");
    if (o.reported)
      badge(p, o.ok ? "ok" : "bad", o.ok ? "ok" : "failed");
    else
      badge(p, "wait", "delivered, no report yet");
    if (o.delivered > 0) p.raw("<br><span class=\"muted\">sent ").time(o.delivered).raw("</span>");
    if (o.reported) p.raw("<br><span class=\"muted\">reported ").time(o.reportedAt).raw("</span>");
    p.raw("</td><td class=\"result\">");
    if (o.reported) {
      p.raw("<pre>").cut(o.result, kShownLong, valueLink("result", o.reportID), o.resultBytes);
      p.raw("</pre>");
    }
    p.raw("</td></tr>");
  }
  p.raw("</tbody></table>");
  if (c.outcomesBefore) {
    p.raw("<a class=\"older-outcomes\" href=\"/commands?command=").number(c.id);
    p.raw("&amp;outcomes_before=").number(c.outcomesBefore).raw("\">Older outcomes</a>");
  }
}

void commandTable(page& p, const std::vector<commandView>& cmds) {
  p.raw(
      "<table class=\"commands\"><thead><tr><th>Id</th><th>Approved (UTC)</th><th>For</th>"
      "<th>Action</th><th>Parameters</th><th>From</th><th>Outcome</th></tr></thead><tbody>");
  for (const commandView& cmd : cmds) {
    p.raw("<tr id=\"command-").number(cmd.id).raw("\"><td class=\"num\">").number(cmd.id);
    p.raw("</td><td>").time(cmd.created).raw("</td><td class=\"mono\">");
    if (cmd.agentID == "*")
      p.text("* (every agent)");
    else
      p.cut(cmd.agentID, kShownShort, "");
    if (!cmd.enrollment.empty()) {
      p.raw("<br><span class=\"muted enrollment\">enrollment ").text(cmd.enrollment);
      p.raw(cmd.enrollmentLive ? "" : " (no live key: approve again for the agent)");
      p.raw("</span>");
    }
    p.raw("</td><td>").cut(cmd.action, kShownShort, "").raw("</td><td><code>");
    p.cut(cmd.params, kShownLong, valueLink("params", cmd.id), cmd.paramsBytes);
    p.raw("</code></td><td>").text(cmd.origin).raw("</td><td>");
    outcomeCell(p, cmd);
    p.raw("</td></tr>");
  }
  p.raw("</tbody></table>");
}

// One command with a page of its outcomes, newest first.
webReply commandPage(consoleQueries& db, int64_t id, int64_t outcomesBefore) {
  commandView cmd;
  bool found = false;
  if (error e = oneCommand(db, id, outcomesBefore, kOutcomesPerPage, unixPrecise(), cmd, found);
      !e.ok())
    return storageTrouble(e);
  if (!found) return htmlMessage(404, "Not found", "There is no such command.");
  page p;
  p.raw(pageStart("Command", "commands", p.nonce)).raw("<h1>Command #").number(id);
  p.raw("</h1><p><a href=\"/commands\">All commands</a>");
  if (outcomesBefore) {
    p.raw(" <a href=\"/commands?command=").number(id).raw("\">Newest outcomes</a>");
  }
  p.raw("</p>");
  commandTable(p, {cmd});
  p.raw(pageEnd(p.nonce, false));
  return htmlPage(200, std::move(p.body), p.nonce);
}

}  // namespace

webReply agentsPage(consoleQueries& q, std::string_view query) {
  auto form = decodeForm(query);
  std::string after = queryText(form, "after");
  std::vector<agentView> agents;
  if (error e = listAgents(q, after, kAgentsPerPage, unixPrecise(), agents); !e.ok())
    return storageTrouble(e);
  page p;
  p.raw(pageStart("Agents", "agents", p.nonce)).raw("<h1>Agents</h1>");
  if (agents.empty()) p.raw("<p class=\"muted\">No agent has enrolled or uploaded yet.</p>");
  for (const agentView& a : agents) agentSection(p, a);
  p.raw("<div class=\"pager\">");
  if (!after.empty()) p.raw("<a href=\"/agents\">First agents</a>");
  if (static_cast<int>(agents.size()) == kAgentsPerPage)
    p.raw("<a href=\"/agents?after=")
        .text(urlEncoded(agents.back().agentID))
        .raw("\">Next agents</a>");
  p.raw("</div>").raw(pageEnd(p.nonce, false));
  return htmlPage(200, std::move(p.body), p.nonce);
}

webReply alertsPage(consoleQueries& db, std::string_view query) {
  auto q = decodeForm(query);
  alertFilter f;
  f.vendor = queryText(q, "vendor");
  f.agentID = queryText(q, "agent");
  f.before = queryWhole(q, "before");
  f.limit = kAlertsPerPage;
  std::vector<alertRow> rows;
  std::vector<std::string> vendors, agents;
  error e = listAlerts(db, f, rows);
  if (e.ok()) e = alertVendors(db, vendors);
  if (e.ok()) e = agentIDs(db, kListedAgents, agents);
  if (!e.ok()) return storageTrouble(e);

  page p;
  p.raw(pageStart("Alerts", "alerts", p.nonce)).raw("<h1>Alerts</h1>");
  p.raw("<form class=\"filters\" method=\"get\" action=\"/alerts\"><label>Vendor<select ");
  p.raw("name=\"vendor\">");
  option(p, "", "any", f.vendor.empty());
  bool listed = f.vendor.empty();
  for (const std::string& v : vendors) {
    option(p, v, v, v == f.vendor);
    listed |= v == f.vendor;
  }
  if (!listed) option(p, f.vendor, f.vendor, true);
  p.raw("</select></label><label>Agent<select name=\"agent\">");
  option(p, "", "any", f.agentID.empty());
  listed = f.agentID.empty();
  for (const std::string& a : agents) {
    option(p, a, std::string_view(a).substr(0, kShownShort), a == f.agentID);
    listed |= a == f.agentID;
  }
  if (!listed) option(p, f.agentID, f.agentID, true);
  p.raw("</select></label><button type=\"submit\">Show</button></form>");

  if (rows.empty()) {
    p.raw("<p class=\"muted\">No alerts")
        .raw(f.before ? " older than these." : " match.")
        .raw("</p>");
  } else {
    p.raw(
        "<table class=\"alerts\"><thead><tr><th>Id</th><th>Received (UTC)</th><th>Agent</th>"
        "<th>Vendor</th><th>Host</th><th>Line</th></tr></thead><tbody>");
    for (const alertRow& r : rows) {
      p.raw("<tr><td class=\"num\">").number(r.id).raw("</td><td>").time(r.received);
      std::string whole = valueLink("alert", r.id);
      p.raw("</td><td class=\"mono\">").cut(r.agentID, kShownShort, whole).raw("</td><td>");
      p.cut(r.vendor, kShownShort, whole).raw("</td><td>").cut(r.host, kShownShort, whole);
      p.raw("</td><td class=\"line\"><code>").cut(r.line, kShownLong, whole, r.lineBytes);
      p.raw("</code></td></tr>");
    }
    p.raw("</tbody></table>");
  }
  std::string filters;
  if (!f.vendor.empty()) filters += "&vendor=" + urlEncoded(f.vendor);
  if (!f.agentID.empty()) filters += "&agent=" + urlEncoded(f.agentID);
  p.raw("<div class=\"pager\">");
  if (f.before)
    p.raw("<a href=\"/alerts?").text(filters.empty() ? "" : filters.substr(1)).raw("\">Newest</a>");
  if (static_cast<int>(rows.size()) == f.limit) {
    p.raw("<a class=\"older\" href=\"/alerts?before=").number(rows.back().id).text(filters);
    p.raw("\">Older</a>");
  }
  p.raw("</div>").raw(pageEnd(p.nonce, false));
  return htmlPage(200, std::move(p.body), p.nonce);
}

webReply commandsPage(consoleQueries& db, std::string_view query, std::string_view problem,
                      std::string_view csrf) {
  auto q = decodeForm(query);
  if (int64_t one = queryWhole(q, "command"); one && problem.empty())
    return commandPage(db, one, queryWhole(q, "outcomes_before"));
  int64_t before = queryWhole(q, "before");
  int64_t queued = queryWhole(q, "queued");
  std::string forAgent = queryText(q, "agent"), enrollment = queryText(q, "enrollment");
  if (enrollment.empty()) forAgent.clear();
  std::vector<commandView> cmds;
  std::vector<std::string> agents;
  error e = listCommands(db, before, kCommandsPerPage, unixPrecise(), kOutcomesInList, cmds);
  if (e.ok()) e = agentIDs(db, kListedAgents, agents);
  if (!e.ok()) return storageTrouble(e);

  page p;
  p.raw(pageStart("Commands", "commands", p.nonce)).raw("<h1>Commands</h1>");
  if (!problem.empty()) p.raw("<div class=\"notice bad\">").text(problem).raw("</div>");
  if (queued) {
    p.raw("<div class=\"notice ok\">Command #").number(queued);
    p.raw(" approved; it goes out on the next poll.</div>");
  }
  approvalForm(p, csrf, agents, forAgent, enrollment);
  p.raw("<h2>Approved commands, newest first</h2>");
  if (cmds.empty()) {
    p.raw("<p class=\"muted\">No commands")
        .raw(before ? " older than these." : " yet.")
        .raw("</p>");
  } else {
    commandTable(p, cmds);
  }
  p.raw("<div class=\"pager\">");
  if (before) p.raw("<a href=\"/commands\">Newest</a>");
  if (static_cast<int>(cmds.size()) == kCommandsPerPage)
    p.raw("<a href=\"/commands?before=").number(cmds.back().id).raw("\">Older</a>");
  p.raw("</div><form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" ");
  p.raw("value=\"").text(csrf).raw("\"><button type=\"submit\">Sign out</button></form>");
  p.raw(pageEnd(p.nonce, true));
  return htmlPage(problem.empty() ? 200 : 400, std::move(p.body), p.nonce);
}

webReply valuePage(consoleQueries& db, std::string_view query) {
  auto q = decodeForm(query);
  std::string kind = queryText(q, "kind");
  int64_t id = queryWhole(q, "id");
  std::vector<std::pair<std::string, std::string>> columns;
  if (!wholeValue(db, kind, id, columns))
    return htmlMessage(404, "Not found", "There is no such value.");
  const char* active = kind == "alert"                       ? "alerts"
                       : kind == "source" || kind == "agent" ? "agents"
                                                             : "commands";
  page p;
  p.raw(pageStart("Whole value", active, p.nonce)).raw("<h1>Whole value</h1>");
  p.raw("<table class=\"whole\"><tbody>");
  for (const auto& [name, value] : columns) {
    p.raw("<tr><th>").text(name).raw("</th><td><pre>").text(value).raw("</pre></td></tr>");
  }
  p.raw("</tbody></table>").raw(pageEnd(p.nonce, false));
  return htmlPage(200, std::move(p.body), p.nonce);
}

webReply approveCommand(consoleQueries& q, store& db, std::string_view formBody,
                        std::string_view csrf) {
  auto f = decodeForm(formBody);
  auto given = f.find("csrf");
  if (csrf.empty() || given == f.end() || !equalConstantTime(given->second, csrf)) {
    webReply o = htmlMessage(403, "Forbidden", "The form token is missing or wrong.");
    o.note = "approval without a valid form token";
    return o;
  }
  newCommand cmd;
  commandFault fault =
      commandFromFields([&](std::string_view name) { return queryText(f, name); }, cmd);
  cmd.enrollment = queryText(f, "enrollment");
  // The agent is checked first, then whether the enrollment named is live,
  // then the action and its fields.
  std::string problem = problemText(fault);
  if (fault != commandFault::agentID && !cmd.enrollment.empty() &&
      !liveEnrollment(q, cmd.agentID, cmd.enrollment, unixPrecise()))
    problem = "That enrollment of the agent has no live key.";
  if (!problem.empty()) {
    webReply o = commandsPage(q, "", problem, csrf);
    o.note = "approval refused: " + problem;
    return o;
  }
  std::vector<int64_t> ids;
  if (error e = queueCommands(db, {cmd}, "console", unixPrecise(), ids); !e.ok())
    return storageTrouble(e);
  webReply o = redirect("/commands?queued=" + std::to_string(ids.front()));
  o.note = "approved #" + std::to_string(ids.front()) + " " + cmd.action + " for " +
           (cmd.agentID.size() > 64 ? cmd.agentID.substr(0, 64) : cmd.agentID);
  return o;
}

}  // namespace de::central
