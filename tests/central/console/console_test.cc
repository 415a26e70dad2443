// The web console, looked at in a real headless Chromium: a server holding a
// few agents, alerts and reports; the analyst signs in, reads the agents with
// their health and the alerts (a hostile line among them), approves commands
// through the page, the real agent's next poll gets them, and their outcomes
// show. Screenshots of the pages are kept in console-screenshots/ under the
// folder the test runs in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "central/central_harness.h"
#include "central/console/browser.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

const std::string kAdminToken = "console-admin-7f3a9c21e4b8d605";
const std::string kHostile = "<img src=x onerror=\"window.pwned=1;document.title='pwned'\">";

std::string screenshotDir() {
  if (const char* d = getenv("DE_SCREENSHOT_DIR")) return d;
  return std::filesystem::current_path() / "console-screenshots";
}

int consolePort(const runningCentral& c) {
  std::string ready = readText(c.path("ready"));
  size_t nl = ready.find('\n');
  if (nl == std::string::npos || nl + 1 >= ready.size()) return 0;
  return std::stoi(ready.substr(nl + 1));
}

std::string healthJSON(int64_t now, const std::string& vendor, const std::string& path,
                       int64_t behind, const std::string& error) {
  std::string src = "{\"behind_bytes\":" + std::to_string(behind);
  if (!error.empty()) {
    src += ",\"error\":";
    json::writeString(src, error);
  }
  src += ",\"files\":2,\"last_data\":" + std::to_string(now - 30) +
         ",\"newest_mtime\":" + std::to_string(now - 20) + ",\"path\":";
  json::writeString(src, path);
  src += ",\"vendor\":\"" + vendor + "\"}";
  return "{\"agent\":{\"interval\":5,\"rss_bytes\":0,\"started\":" + std::to_string(now - 3600) +
         "},\"clock\":" + std::to_string(now) + ",\"sources\":[" + src + "]}";
}

void ingest(const runningCentral& c, const issuedKey& k, const std::string& host,
            const std::string& vendor, const std::vector<std::string>& lines,
            const std::string& health) {
  std::string body = "{\"agent_id\":\"" + k.agentID + "\",\"health\":" + health + ",\"host\":";
  json::writeString(body, host);
  body += ",\"lines\":[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += ',';
    json::writeString(body, lines[i]);
  }
  body += "],\"vendor\":\"" + vendor + "\",\"version\":\"3.1-go\"}";
  httpReply r = c.postSigned(k.key, "/api/ingest", body);
  ASSERT_EQ(r.status, 200) << r.body;
}

// Starts a program with its output and errors appended to log.
pid_t startLogged(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(log.c_str(), "a", stdout);
    if (f) dup2(fileno(stdout), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Runs the built agent for one cycle: collection, then one command round.
void runAgentOnce(const std::string& config, const std::string& log) {
  pid_t pid = startLogged({DE_BINARY, "--config", config, "--once"}, log);
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << readText(log);
}

// A console request with the reply's headers, for cookies and Retry-After.
struct consoleReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

consoleReply consoleExchange(int port, const std::string& method, const std::string& target,
                             const std::string& body, const headerList& headers) {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(port)));
  httpRequest req = makeRequest(method, "127.0.0.1", target, body, headers);
  req.set(beast::http::field::content_type, "application/x-www-form-urlencoded");
  beast::http::write(stream, req);
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(1u << 30);
  beast::http::read(stream, buf, parser);
  consoleReply out;
  out.status = int(parser.get().result_int());
  out.body = parser.get().body();
  for (const auto& f : parser.get()) out.headers[std::string(f.name_string())] = f.value();
  return out;
}

// A request to the console as a script sends it, a form body included.
httpReply consoleRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body, const headerList& headers) {
  consoleReply r = consoleExchange(port, method, target, body, headers);
  return {r.status, r.body};
}

// Signs in through the form; returns the cookie to send ("nydo_console=...").
std::string signIn(int port, const std::string& token) {
  consoleReply r = consoleExchange(port, "POST", "/login", "token=" + token, {});
  EXPECT_EQ(r.status, 303) << r.body.substr(0, 300);
  std::string cookie = r.headers["Set-Cookie"];
  return cookie.substr(0, cookie.find(';'));
}

// The form token a page carries.
std::string csrfOf(const std::string& page) {
  size_t at = page.find("name=\"csrf\" value=\"");
  return at == std::string::npos ? "" : page.substr(at + 19, 64);
}

int64_t commandCount(const runningCentral& c) {
  return std::stoll(query(c.db(), "SELECT count(*) FROM commands")[0][0]);
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(port, 0) << "no console port in the ready file:\n" << readText(c.log());
  }

  static std::string writeToken(const tempDir& dir) {
    writeText(dir / "console-token", kAdminToken + "\n");
    return dir / "console-token";
  }

  tempDir work;
  std::string tokenFile = writeToken(work);
  runningCentral c{
      {"--token", "nydo_demo", "--console", "127.0.0.1:0", "--console-token-file", tokenFile}};
  int port = consolePort(c);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
};

TEST_F(Console, AnalystSeesAgentsAlertsAndApprovesThroughTheBrowser) {
  int64_t now = unixNow();
  // Two agents that talk through signed requests made here...
  issuedKey lab1 = enrollAs(c, "win-lab-01");
  issuedKey lab2 = enrollAs(c, "win-lab-02");
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i)
    many.push_back("{\"rule\":\"proc-" + std::to_string(i) + "\",\"severity\":\"low\"}");
  many.push_back(kHostile);
  ingest(c, lab1, "<b>lab-one</b>", "rustinel", many,
         healthJSON(now, "rustinel", "C:\\sensor\\*.log", 600, ""));
  ingest(
      c, lab2, "lab-two", "wazuh",
      {"{\"rule\":{\"level\":12,\"description\":\"brute force\"}}",
       "{\"rule\":{\"level\":15,\"description\":\"malware\"}}"},
      healthJSON(now, "wazuh", "C:\\ossec\\alerts*.json", 0, "abrir alerts.json: acesso negado"));

  // ...and the real agent, which enrolls, ships a sensor file with its
  // health and polls once.
  tempDir agentDir;
  std::filesystem::create_directories(agentDir / "sensor");
  std::filesystem::create_directories(agentDir / "state");
  writeText(agentDir / "sensor/events.log",
            "{\"engine\":\"rustinel\",\"severity\":\"high\",\"rule\":\"proc-injection\"}\n"
            "{\"engine\":\"rustinel\",\"severity\":\"critical\",\"rule\":\"ransomware-canary\"}\n");
  std::string config = agentDir / "config.json";
  writeText(config, "{\"server\":\"http://127.0.0.1:" + std::to_string(c.port()) +
                        "\",\"interval\":1,\"state\":\"" + (agentDir / "state") +
                        "\",\"sources\":[{\"vendor\":\"rustinel\",\"path\":\"" +
                        (agentDir / "sensor") +
                        "/*.log\",\"token\":\"nydo_demo\",\"start\":"
                        "\"begin\"}]}");
  std::string agentLog = agentDir / "agent.log";
  runAgentOnce(config, agentLog);
  auto realAgent = query(c.db(),
                         "SELECT a.agent_id, k.key_id FROM agents a JOIN keys k USING(agent_id) "
                         "WHERE a.agent_id NOT LIKE 'win-lab-%'");
  ASSERT_EQ(realAgent.size(), 1u) << readText(agentLog);
  std::string agentID = realAgent[0][0], keyID = realAgent[0][1];

  // Without the admin token nothing is served.
  EXPECT_EQ(consoleRequest(port, "GET", "/agents", "", {}).status, 401);
  EXPECT_EQ(consoleRequest(port, "GET", "/alerts", "", {{"Authorization", "Bearer nope"}}).status,
            401);
  EXPECT_EQ(consoleRequest(port, "GET", "/agents", "", {{"Cookie", "nydo_console=forged"}}).status,
            401);
  EXPECT_EQ(consoleRequest(port, "POST", "/commands", "agent=*&action=isolate_host", {}).status,
            401);
  EXPECT_EQ(consoleRequest(port, "GET", "/agents", "", {{"Authorization", "Bearer " + kAdminToken}})
                .status,
            200);

  headlessBrowser b;
  ASSERT_EQ(b.problem(), "");
  std::string shots = screenshotDir();

  // Signed out, a page shows only the sign-in form; sign in through it.
  b.open(base + "/agents");
  ASSERT_EQ(b.evaluate("!!document.querySelector('input[name=token]')"), "true") << b.text();
  EXPECT_EQ(b.text().find("win-lab-01"), std::string::npos);
  b.open(base + "/login");
  b.evaluate("document.querySelector('input[name=token]').value = " +
             headlessBrowser::quoteJS(kAdminToken) + "; document.querySelector('form').submit()");
  ASSERT_TRUE(b.waitFor("/agents")) << b.text();

  // Agents: ids, hosts (escaped), key ids, health, behind and erroring marked.
  std::string text = b.text();
  for (const std::string& s :
       {agentID, keyID, std::string("win-lab-01"), std::string("win-lab-02"),
        std::string("<b>lab-one</b>"), std::string("C:\\sensor\\*.log"),
        std::string("abrir alerts.json: acesso negado"), std::string("3.1-go")})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  EXPECT_EQ(b.evaluate("document.querySelectorAll('#agent-win-lab-01 tr.behind').length"), "1");
  EXPECT_EQ(b.evaluate("document.querySelectorAll('#agent-win-lab-02 tr.erroring').length"), "1");
  EXPECT_EQ(b.evaluate("document.querySelectorAll('header b, .agent h2 b').length"), "0");
  // The real agent's own health object: its one source. (It was built as
  // the upload began, so the lines shipped in it still count as behind.)
  std::string own = "document.querySelector('[id=\"agent-" + agentID + "\"]')";
  EXPECT_EQ(b.evaluate(own + ".querySelectorAll('tbody tr').length"), "1");
  EXPECT_NE(b.evaluate(own + ".innerText").find(agentDir / "sensor/*.log"), std::string::npos);
  std::string html = b.html();
  for (const std::string& secret :
       {kAdminToken, lab1.key.secret, lab2.key.secret, readText(c.db() + ".key")})
    EXPECT_EQ(html.find(secret), std::string::npos) << "a secret shows on the agents page";
  EXPECT_TRUE(b.screenshot(shots + "/agents.png"));

  // Alerts: newest first, the hostile line as text, paging and filters.
  b.open(base + "/alerts");
  EXPECT_EQ(b.evaluate("typeof window.pwned"), "undefined");
  EXPECT_EQ(b.evaluate("document.querySelectorAll('table.alerts img').length"), "0");
  EXPECT_NE(b.text().find(kHostile), std::string::npos) << b.text();
  std::string firstPage = b.evaluate(
      "Array.from(document.querySelectorAll('table.alerts tbody tr td:first-child'))"
      ".map(td => td.textContent).join(',')");
  auto newest = query(c.db(), "SELECT max(id) FROM alerts")[0][0];
  EXPECT_EQ(firstPage.substr(0, firstPage.find(',')), newest);
  EXPECT_TRUE(b.screenshot(shots + "/alerts.png"));
  b.evaluate("document.querySelector('a.older').click()");
  ASSERT_TRUE(b.waitFor("/alerts?before="));
  std::string secondPage = b.evaluate(
      "Array.from(document.querySelectorAll('table.alerts tbody tr td:first-child'))"
      ".map(td => td.textContent).join(',')");
  int64_t lastOfFirst = std::stoll(firstPage.substr(firstPage.rfind(',') + 1));
  int64_t firstOfSecond = std::stoll(secondPage.substr(0, secondPage.find(',')));
  EXPECT_EQ(firstOfSecond, lastOfFirst - 1) << firstPage << " | " << secondPage;

  b.open(base + "/alerts");
  b.evaluate(
      "document.querySelector('select[name=vendor]').value = 'wazuh';"
      "document.querySelector('select[name=agent]').value = 'win-lab-02';"
      "document.querySelector('form.filters').submit()");
  ASSERT_TRUE(b.waitFor("/alerts?vendor=wazuh&agent=win-lab-02"));
  EXPECT_EQ(b.evaluate("document.querySelectorAll('table.alerts tbody tr').length"), "2");
  EXPECT_EQ(b.text().find("proc-"), std::string::npos);

  // Commands: two approvals through the form, one for the real agent, one
  // for every agent.
  auto approve = [&](const std::string& agent, const std::string& action,
                     const std::string& fields) {
    b.open(base + "/commands");
    b.evaluate(
        "var f = document.querySelector('form.approve');"
        "f.querySelector('select[name=agent]').value = " +
        headlessBrowser::quoteJS(agent) +
        ";"
        "f.querySelector('select[name=action]').value = " +
        headlessBrowser::quoteJS(action) +
        ";"
        "f.querySelector('select[name=action]').dispatchEvent(new Event('change'));" +
        fields + "f.querySelector('button').click()");
    EXPECT_TRUE(b.waitFor("/commands?queued=")) << b.text();
  };
  approve(agentID, "kill_process", "f.querySelector('input[name=pid]').value = '4321';");
  approve("*", "remediate",
          "f.querySelector('input[name=command]').value = 'echo <b>done</b>';"
          "f.querySelector('select[name=shell]').value = 'cmd';");
  auto queued = query(c.db(), "SELECT agent_id, action, params, origin FROM commands ORDER BY id");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0],
            (std::vector<std::string>{agentID, "kill_process", "{\"pid\":4321}", "console"}));
  EXPECT_EQ(queued[1],
            (std::vector<std::string>{"*", "remediate",
                                      "{\"command\":\"echo \\u003cb\\u003edone\\u003c/b\\u003e\","
                                      "\"shell\":\"cmd\"}",
                                      "console"}));
  EXPECT_NE(b.text().find("waiting for the agents' next poll"), std::string::npos) << b.text();

  // A POST without the form token, or with a wrong one, queues nothing,
  // even with the admin token.
  headerList admin = {{"Authorization", "Bearer " + kAdminToken}};
  for (std::string body : {"agent=*&action=isolate_host", "agent=*&action=isolate_host&csrf=0000",
                           "agent=*&action=isolate_host&csrf="}) {
    EXPECT_EQ(consoleRequest(port, "POST", "/commands", body, admin).status, 403) << body;
  }
  EXPECT_EQ(commandCount(c), 2);

  // The agent's next cycle polls, runs both (simulated) and reports.
  runAgentOnce(config, agentLog);
  auto delivered = query(c.db(), "SELECT command_id FROM deliveries WHERE agent_id = '" + agentID +
                                     "' ORDER BY command_id");
  EXPECT_EQ(delivered.size(), 2u) << readText(agentLog);
  auto reports = query(c.db(), "SELECT ok, result FROM reports ORDER BY command_id");
  ASSERT_EQ(reports.size(), 2u) << readText(agentLog);

  b.open(base + "/commands");
  text = b.text();
  EXPECT_NE(text.find(reports[0][1]), std::string::npos) << text;
  EXPECT_NE(text.find("taskkill /PID 4321"), std::string::npos) << text;
  // The remediation's outcome echoes its command line, markup and all: text.
  EXPECT_NE(text.find("cmd /c echo <b>done</b>"), std::string::npos) << text;
  EXPECT_EQ(b.evaluate("document.querySelectorAll('table.commands b').length"), "0");
  EXPECT_EQ(b.evaluate("document.querySelectorAll('table.commands .badge.ok').length"), "2");
  EXPECT_TRUE(b.screenshot(shots + "/commands.png"));

  // The admin token never reaches the log.
  EXPECT_EQ(readText(c.log()).find(kAdminToken), std::string::npos);
}

TEST_F(Console, ApprovalFieldsAreCheckedBeforeAnythingIsQueued) {
  headerList admin = {{"Authorization", "Bearer " + kAdminToken}};
  // The page carries the form token; a script signed in with the admin
  // token reads it from there like a browser would.
  httpReply page = consoleRequest(port, "GET", "/commands", "", admin);
  ASSERT_EQ(page.status, 200);
  size_t at = page.body.find("name=\"csrf\" value=\"");
  ASSERT_NE(at, std::string::npos);
  std::string csrf = page.body.substr(at + 19, 64);
  struct {
    std::string fields;
    int status;
    std::string params;  // stored params, when queued
  } cases[] = {
      {"agent=*&action=isolate_host", 303, "{}"},
      {"agent=win-1&action=unisolate_host&pid=9", 303, "{}"},
      {"agent=win-1&action=kill_process&pid=%2B12&process=x.exe", 303,
       "{\"pid\":12,\"process\":\"x.exe\"}"},
      {"agent=win-1&action=kill_process&process=evil%20one.exe", 303,
       "{\"process\":\"evil one.exe\"}"},
      {"agent=win-1&action=block_hash&sha256=" + std::string(64, 'a'), 303,
       "{\"sha256\":\"" + std::string(64, 'a') + "\"}"},
      {"agent=win-1&action=quarantine_file&path=C%3A%2Fx%20y.exe", 303,
       "{\"path\":\"C:/x y.exe\"}"},
      {"agent=win-1&action=remediate&command=+whoami+&timeout=30", 303,
       "{\"command\":\"whoami\",\"timeout\":30}"},
      {"agent=win-1&action=remediate&command=", 400, ""},
      {"agent=win-1&action=remediate&command=x&timeout=soon", 400, ""},
      {"agent=win-1&action=kill_process", 400, ""},
      {"agent=win-1&action=kill_process&pid=-4", 400, ""},
      {"agent=win-1&action=block_hash&sha256=abc", 400, ""},
      {"agent=win-1&action=quarantine_file&path=", 400, ""},
      {"agent=win-1&action=Remediate&command=x", 400, ""},
      {"agent=&action=isolate_host", 400, ""},
      {"agent=a%0Ab&action=isolate_host", 400, ""},
  };
  for (const auto& k : cases) {
    int64_t before = commandCount(c);
    httpReply r = consoleRequest(port, "POST", "/commands", k.fields + "&csrf=" + csrf, admin);
    EXPECT_EQ(r.status, k.status) << k.fields << "\n" << r.body.substr(0, 300);
    if (k.status == 303) {
      ASSERT_EQ(commandCount(c), before + 1) << k.fields;
      EXPECT_EQ(query(c.db(), "SELECT params FROM commands ORDER BY id DESC LIMIT 1")[0][0],
                k.params)
          << k.fields;
    } else {
      EXPECT_EQ(commandCount(c), before) << k.fields;
    }
  }
}

// Two enrollments under one agent id: both show, marked as a clash; a command
// approved before the second stays with the first, and the analyst can aim
// one at the second by name (a machine that lost its keys enrolls again).
TEST_F(Console, ClashingEnrollmentsShowAndKeepTheirOwnCommands) {
  issuedKey first = enrollAs(c, "win-re");
  std::string cookie = signIn(port, kAdminToken);
  std::string csrf =
      csrfOf(consoleExchange(port, "GET", "/commands", "", {{"Cookie", cookie}}).body);
  ASSERT_EQ(consoleRequest(port, "POST", "/commands",
                           "agent=win-re&action=isolate_host&csrf=" + csrf, {{"Cookie", cookie}})
                .status,
            303);
  httpReply r = c.bearer("/api/agent/enroll", enrollBody("win-re", "SECOND-PC"), "nydo_demo");
  ASSERT_EQ(r.status, 200);
  issuedKey second = readKey(r.body);
  auto polled = [&](const issuedKey& k) {
    return c.postSigned(k.key, "/api/agent/commands", R"({"agent_id":"win-re"})").body;
  };
  EXPECT_EQ(polled(second), R"({"commands":[]})");
  // Nor does its report on the first one's command show as that command's
  // outcome.
  std::string isolate = query(c.db(), "SELECT id FROM commands")[0][0];
  ASSERT_EQ(c.postSigned(second.key, "/api/agent/commands/report",
                         R"({"results":[{"id":)" + isolate + R"(,"ok":true,"result":"forged"}]})")
                .status,
            200);

  std::string page = consoleExchange(port, "GET", "/agents", "", {{"Cookie", cookie}}).body;
  EXPECT_NE(page.find("enrollment clash"), std::string::npos);
  for (const std::string& s : {first.key.id, second.key.id, std::string("SECOND-PC")})
    EXPECT_NE(page.find(s), std::string::npos) << s;
  size_t table = page.find("<table class=\"enrollments\"");
  ASSERT_NE(table, std::string::npos);
  EXPECT_LT(page.find(first.key.id, table), page.find(second.key.id, table));
  std::string commands = consoleExchange(port, "GET", "/commands", "", {{"Cookie", cookie}}).body;
  EXPECT_NE(commands.find("enrollment " + first.key.id), std::string::npos);
  EXPECT_EQ(commands.find("forged"), std::string::npos);

  // Hostile or mistaken aims are refused; one at the second enrollment works.
  for (std::string aim : {"agent=win-other&enrollment=" + first.key.id,
                          std::string("agent=win-re&enrollment=k_nothing")}) {
    EXPECT_EQ(consoleRequest(port, "POST", "/commands", aim + "&action=unisolate_host&csrf=" + csrf,
                             {{"Cookie", cookie}})
                  .status,
              400)
        << aim;
    EXPECT_EQ(consoleRequest(port, "GET", "/agents", "", {{"Cookie", cookie}}).status, 200);
  }
  ASSERT_EQ(consoleRequest(
                port, "POST", "/commands",
                "agent=win-re&enrollment=" + second.key.id + "&action=unisolate_host&csrf=" + csrf,
                {{"Cookie", cookie}})
                .status,
            303);
  EXPECT_NE(polled(second).find("unisolate_host"), std::string::npos);
  std::string forFirst = polled(first);
  EXPECT_NE(forFirst.find("\"isolate_host\""), std::string::npos) << forFirst;
  EXPECT_EQ(forFirst.find("unisolate_host"), std::string::npos) << forFirst;
}

// Outcomes are paged per command, newest first: a "*" command that reached
// more agents than a page shows hides neither the outcomes of the commands
// after it nor any of its own, which its own pages walk through.
TEST_F(Console, EachCommandPagesItsOwnOutcomesNewestFirst) {
  constexpr int kFleet = 2100;
  ASSERT_EQ(c.admin(R"({"agent_id":"*","action":"isolate_host"})", kAdminToken).status, 200);
  std::string star = query(c.db(), "SELECT max(id) FROM commands")[0][0];
  // The fleet the "*" command reached, as its deliveries and reports.
  std::string sql = "BEGIN;";
  for (int i = 0; i < kFleet; ++i) {
    char agent[32];
    std::snprintf(agent, sizeof agent, "win-fleet-%04d", i);
    sql += "INSERT INTO deliveries(command_id, agent_id, delivered) VALUES(" + star + ", '" +
           agent + "', " + std::to_string(1000 + i) + ");";
    sql += "INSERT INTO reports(received, agent_id, command_id, ok, result, delivered) VALUES(" +
           std::to_string(1001 + i) + ", '" + agent + "', " + star + ", 1, 'isolated " + agent +
           "', 1);";
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(c.db().c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  ASSERT_EQ(sqlite3_exec(h, (sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(h);
  sqlite3_close(h);

  // A newer command for one agent, run and reported by it; the same poll
  // hands it the "*" command too.
  issuedKey late = enrollAs(c, "win-late");
  ASSERT_EQ(c.admin(R"({"agent_id":"win-late","action":"unisolate_host"})", kAdminToken).status,
            200);
  std::string mine = query(c.db(), "SELECT max(id) FROM commands")[0][0];
  ASSERT_EQ(c.postSigned(late.key, "/api/agent/commands", R"({"agent_id":"win-late"})").status,
            200);
  ASSERT_EQ(c.postSigned(late.key, "/api/agent/commands/report",
                         R"({"results":[{"id":)" + mine +
                             R"(,"ok":true,"result":"released by the late agent"}]})")
                .status,
            200);

  headerList admin = {{"Authorization", "Bearer " + kAdminToken}};
  std::string list = consoleRequest(port, "GET", "/commands", "", admin).body;
  EXPECT_NE(list.find("released by the late agent"), std::string::npos);
  // The "*" command's newest outcomes come first, and no more than a list shows.
  size_t row = list.find("<tr id=\"command-" + star + "\"");
  ASSERT_NE(row, std::string::npos);
  std::string starRow = list.substr(row, list.find("<tr id=\"command-", row + 1) - row);
  EXPECT_LT(starRow.find(">win-late<"), starRow.find(">win-fleet-2099<"));
  EXPECT_LT(starRow.find(">win-fleet-2099<"), starRow.find(">win-fleet-2098<"));
  EXPECT_NE(starRow.find(">win-fleet-2081<"), std::string::npos);
  EXPECT_EQ(starRow.find(">win-fleet-2080<"), std::string::npos);

  // Following "Older outcomes" from there walks every agent once, newest first.
  std::vector<std::string> seen;
  std::string html = starRow;
  for (int pages = 0; pages < 50; ++pages) {
    for (size_t at = html.find("<td class=\"mono\">win-"); at != std::string::npos;
         at = html.find("<td class=\"mono\">win-", at + 1)) {
      size_t from = at + 17;
      seen.push_back(html.substr(from, html.find('<', from) - from));
    }
    std::string link = "href=\"/commands?command=" + star + "&amp;outcomes_before=";
    size_t at = html.find(link);
    if (at == std::string::npos) break;
    size_t digits = at + link.size();
    std::string cursor = html.substr(digits, html.find('"', digits) - digits);
    httpReply next = consoleRequest(
        port, "GET", "/commands?command=" + star + "&outcomes_before=" + cursor, "", admin);
    ASSERT_EQ(next.status, 200);
    html = next.body;
    EXPECT_EQ(html.find("released by the late agent"), std::string::npos) << "another command";
  }
  ASSERT_EQ(seen.size(), size_t(kFleet + 1));
  EXPECT_EQ(seen.front(), "win-late");
  for (int i = 1; i <= kFleet; ++i) {
    char agent[32];
    std::snprintf(agent, sizeof agent, "win-fleet-%04d", kFleet - i);
    ASSERT_EQ(seen[i], agent) << "outcome " << i;
  }
  EXPECT_NE(html.find("isolated win-fleet-0000"), std::string::npos);

  EXPECT_EQ(consoleRequest(port, "GET", "/commands?command=999999", "", admin).status, 404);
}

// Values of any length: a page shows the start of each, a marker and a link
// to a page with the whole value, escaped; one health upload adds a bounded
// number of sources with bounded values, and its reply is the usual one.
TEST_F(Console, LongValuesAreCutAndHealthUploadsBounded) {
  issuedKey k = enrollAs(c, "win-long");
  std::string line = "<script>x</script>" + std::string(3 << 20, 'a') + "end-of-line";
  std::string health =
      "{\"agent\":{\"interval\":5,\"rss_bytes\":0,\"started\":1},\"clock\":2,"
      "\"sources\":[{\"behind_bytes\":0,\"error\":\"" +
      std::string(100000, 'e') + "\",\"files\":1,\"path\":\"p\",\"vendor\":\"v\"}";
  for (int i = 0; i < 50000; ++i)
    health += ",{\"behind_bytes\":0,\"files\":1,\"path\":\"C:\\\\s\\\\" + std::to_string(i) +
              "\",\"vendor\":\"v\"}";
  health += "]}";
  ingest(c, k, "host", "v", {line}, health);
  int64_t rows = std::stoll(query(c.db(), "SELECT count(*) FROM source_health")[0][0]);
  EXPECT_GT(rows, 0);
  EXPECT_LE(rows, 64);
  // More uploads with other sources add nothing beyond the agent's bound.
  int round = 0;
  for (int sources : {31, 40, 40}) {
    std::string more = "{\"clock\":3,\"sources\":[";
    for (int i = 0; i < sources; ++i)
      more += std::string(i ? "," : "") + "{\"path\":\"r" + std::to_string(round) + "-" +
              std::to_string(i) + "\",\"vendor\":\"v\"}";
    ingest(c, k, "host", "v", {}, more + "]}");
    round++;
  }
  EXPECT_EQ(query(c.db(), "SELECT count(*) FROM source_health")[0][0], "64");
  EXPECT_LE(std::stoll(query(c.db(), "SELECT max(length(error)) FROM source_health")[0][0]), 1024);

  // A report with a 1 MiB result.
  ASSERT_EQ(c.admin(R"({"agent_id":"win-long","action":"isolate_host"})", kAdminToken).status, 200);
  std::string polled = c.postSigned(k.key, "/api/agent/commands", "{}").body;
  std::string id = polled.substr(polled.find("\"id\":") + 5);
  id = id.substr(0, id.find(','));
  std::string result = "<b>" + std::string(1 << 20, 'r') + "</b>";
  ASSERT_EQ(
      c.postSigned(k.key, "/api/agent/commands/report",
                   "{\"results\":[{\"id\":" + id + ",\"ok\":true,\"result\":\"" + result + "\"}]}")
          .status,
      200);

  headerList admin = {{"Authorization", "Bearer " + kAdminToken}};
  struct {
    const char* page;
    size_t bound;
    std::string whole;  // what the linked page shows whole
  } cases[] = {
      {"/alerts", 200000,
       "&lt;script&gt;x&lt;/script&gt;" + std::string(3 << 20, 'a') + "end-of-line"},
      {"/agents", 200000, std::string(1024, 'e')},
      {"/commands", 200000, "&lt;b&gt;" + std::string(1 << 20, 'r') + "&lt;/b&gt;"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.page);
    consoleReply r = consoleExchange(port, "GET", k.page, "", admin);
    ASSERT_EQ(r.status, 200);
    EXPECT_LT(r.body.size(), k.bound);
    EXPECT_NE(r.body.find("cut, "), std::string::npos);
    EXPECT_EQ(r.body.find("<script>x"), std::string::npos);
    size_t link = r.body.find("href=\"/value?");
    ASSERT_NE(link, std::string::npos);
    if (std::string(k.page) == "/agents") link = r.body.find("href=\"/value?kind=source");
    std::string target = r.body.substr(link + 6, r.body.find('"', link + 6) - link - 6);
    size_t amp;
    while ((amp = target.find("&amp;")) != std::string::npos) target.replace(amp, 5, "&");
    consoleReply whole = consoleExchange(port, "GET", target, "", admin);
    ASSERT_EQ(whole.status, 200) << target;
    EXPECT_NE(whole.body.find(k.whole), std::string::npos) << target;
    EXPECT_EQ(whole.body.find("<script>x"), std::string::npos);
    EXPECT_EQ(consoleExchange(port, "GET", "/agents", "", admin).status, 200);
  }
  EXPECT_EQ(consoleExchange(port, "GET", "/value?kind=alert&id=999999", "", admin).status, 404);
  EXPECT_EQ(consoleExchange(port, "GET", "/value?kind=keys&id=1", "", admin).status, 404);
}

// Every sign-in opens a session of its own, with its own form token; signing
// out ends it, so its cookie and form token approve nothing afterwards.
TEST_F(Console, EachSignInHasItsOwnSessionThatSignOutEnds) {
  std::string one = signIn(port, kAdminToken), two = signIn(port, kAdminToken);
  EXPECT_NE(one, two);
  std::string csrfOne =
      csrfOf(consoleExchange(port, "GET", "/commands", "", {{"Cookie", one}}).body);
  std::string csrfTwo =
      csrfOf(consoleExchange(port, "GET", "/commands", "", {{"Cookie", two}}).body);
  ASSERT_EQ(csrfOne.size(), 64u);
  EXPECT_NE(csrfOne, csrfTwo);
  // One session's form token does not approve through another.
  EXPECT_EQ(consoleRequest(port, "POST", "/commands", "agent=*&action=isolate_host&csrf=" + csrfOne,
                           {{"Cookie", two}})
                .status,
            403);
  ASSERT_EQ(consoleRequest(port, "POST", "/logout", "csrf=" + csrfOne, {{"Cookie", one}}).status,
            303);
  struct {
    const char* name;
    std::string method, target, body;
    headerList headers;
  } afterSignOut[] = {
      {"page", "GET", "/agents", "", {{"Cookie", one}}},
      {"approval",
       "POST",
       "/commands",
       "agent=*&action=isolate_host&csrf=" + csrfOne,
       {{"Cookie", one}}},
      {"second sign-out", "POST", "/logout", "csrf=" + csrfOne, {{"Cookie", one}}},
  };
  for (const auto& k : afterSignOut) {
    EXPECT_EQ(consoleRequest(port, k.method, k.target, k.body, k.headers).status, 401) << k.name;
    EXPECT_EQ(consoleRequest(port, "GET", "/agents", "", {{"Cookie", two}}).status, 200) << k.name;
  }
  EXPECT_EQ(commandCount(c), 0);
  EXPECT_EQ(consoleRequest(port, "POST", "/commands", "agent=*&action=isolate_host&csrf=" + csrfTwo,
                           {{"Cookie", two}})
                .status,
            303);
  EXPECT_EQ(commandCount(c), 1);
}

// Wrong tokens from one address: a few are answered, then the address is
// shut out (429 with Retry-After), the right token included, while signed-in
// sessions go on working.
TEST_F(Console, RepeatedWrongTokensShutTheAddressOut) {
  std::string session = signIn(port, kAdminToken);
  std::map<int, int> statuses;
  bool retryAfter = true;
  for (int i = 0; i < 300; ++i) {
    consoleReply r = consoleExchange(port, "POST", "/login", "token=wrong" + std::to_string(i), {});
    statuses[r.status]++;
    if (r.status == 429) retryAfter &= std::stoi(r.headers["Retry-After"]) >= 1;
  }
  EXPECT_LE(statuses[401], 10);
  EXPECT_GE(statuses[429], 290);
  EXPECT_TRUE(retryAfter);
  struct {
    const char* name;
    std::string method, target, body;
    headerList headers;
  } shutOut[] = {
      {"right token by form", "POST", "/login", "token=" + kAdminToken, {}},
      {"right token as bearer", "GET", "/agents", "", {{"Authorization", "Bearer " + kAdminToken}}},
      {"wrong token as bearer", "GET", "/agents", "", {{"Authorization", "Bearer wrong"}}},
  };
  for (const auto& k : shutOut) {
    EXPECT_EQ(consoleRequest(port, k.method, k.target, k.body, k.headers).status, 429) << k.name;
    EXPECT_EQ(consoleRequest(port, "GET", "/agents", "", {{"Cookie", session}}).status, 200)
        << k.name;
  }
  EXPECT_EQ(readText(c.log()).find(kAdminToken), std::string::npos);
}

TEST(ConsoleOptions, ConsoleNeedsExactlyOneTokenSource) {
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--console", "127.0.0.1:0"}, 2},
      {{"--console", "127.0.0.1:0", "--console-token", "a", "--console-token-file", "/x"}, 2},
      {{"--console-token", "abc"}, 2},
      {{"--console", "127.0.0.1:0", "--console-token-file", "/nonexistent/token"}, 2},
  };
  for (const auto& k : cases) {
    tempDir dir;
    std::vector<std::string> args = {DE_CENTRAL, "--listen", "127.0.0.1:0", "--db", dir / "c.db"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    pid_t pid = startLogged(args, dir / "log");
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == k.status) << readText(dir / "log");
  }
}

// A database written before the server kept each source's latest health
// gets it from the health objects its uploads already hold.
TEST(ConsoleSchema, OlderDatabaseGetsItsSourceHealthFilled) {
  tempDir dir;
  std::string db = dir / "old.db";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  const char* old = R"sql(
CREATE TABLE agents(
  agent_id TEXT PRIMARY KEY, token_id TEXT, host TEXT, ip TEXT, os TEXT, os_name TEXT,
  os_version TEXT, arch TEXT, distro TEXT, version TEXT, first_seen REAL, last_seen REAL);
CREATE TABLE keys(
  key_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, token_id TEXT,
  issued INTEGER NOT NULL, expires INTEGER NOT NULL, revoked INTEGER);
CREATE TABLE uploads(
  id INTEGER PRIMARY KEY, received REAL, agent_id TEXT, key_id TEXT, vendor TEXT, host TEXT,
  lines INTEGER, health TEXT);
CREATE TABLE alerts(
  id INTEGER PRIMARY KEY, upload_id INTEGER, received REAL, agent_id TEXT, vendor TEXT,
  host TEXT, line TEXT);
CREATE INDEX alerts_agent ON alerts(agent_id, received);
CREATE TABLE commands(
  id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, action TEXT NOT NULL,
  params TEXT NOT NULL, created REAL, origin TEXT);
CREATE INDEX commands_agent ON commands(agent_id, id);
CREATE TABLE deliveries(
  command_id INTEGER NOT NULL, agent_id TEXT NOT NULL, delivered REAL,
  PRIMARY KEY(command_id, agent_id));
CREATE TABLE reports(
  id INTEGER PRIMARY KEY, received REAL, agent_id TEXT, key_id TEXT, command_id INTEGER,
  ok INTEGER, result TEXT, delivered INTEGER);
INSERT INTO agents(agent_id, host, first_seen, last_seen) VALUES('win-old', 'old-host', 10, 20);
INSERT INTO keys(key_id, agent_id, issued, expires) VALUES('k_old', 'win-old', 10, 4000000000);
INSERT INTO uploads(received, agent_id, vendor, lines, health) VALUES
  (100, 'win-old', 'wazuh', 0,
   '{"agent":{"interval":5,"rss_bytes":0,"started":50},"clock":100,"sources":[{"behind_bytes":7,"files":1,"path":"a*","vendor":"wazuh"}]}'),
  (200, 'win-old', 'wazuh', 0,
   '{"agent":{"interval":5,"rss_bytes":0,"started":50},"clock":200,"sources":[{"behind_bytes":0,"error":"gone","files":0,"path":"a*","vendor":"wazuh"}]}'),
  (300, 'win-old', 'wazuh', 0, NULL);
INSERT INTO alerts(upload_id, received, agent_id, vendor, line) VALUES(1, 100, 'win-old', 'wazuh', 'x');
)sql";
  ASSERT_EQ(sqlite3_exec(h, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);

  std::vector<std::string> args = {DE_CENTRAL, "--listen",     "127.0.0.1:0", "--db",
                                   db,         "--ready-file", dir / "ready"};
  pid_t pid = startLogged(args, dir / "log");
  bool up = eventually([&] { return !readText(dir / "ready").empty(); });
  kill(pid, SIGTERM);
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(up) << readText(dir / "log");
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << readText(dir / "log");
  auto rows =
      query(db, "SELECT agent_id, vendor, path, clock, behind_bytes, error FROM source_health");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"win-old", "wazuh", "a*", "200.0", "0", "gone"}));
  EXPECT_EQ(query(db, "PRAGMA user_version")[0][0], "2");
  // Each key of the older database is an enrollment of its own.
  EXPECT_EQ(query(db, "SELECT enrollment FROM keys WHERE key_id = 'k_old'")[0][0], "k_old");
  EXPECT_EQ(query(db, "SELECT count(*) FROM alerts")[0][0], "1");
}

}  // namespace
}  // namespace de::testing
