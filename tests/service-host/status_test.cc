// The status command against state folders the real agent made: the built
// agent runs one cycle against the real reference server on 127.0.0.1 (or a
// closed port), the test writes the service host's lines around the agent's
// own output into logs/agent.log as the host does, and gives the service's
// facts. Each row checks the exit status, the key facts of the text and of
// the JSON, that neither holds the token or a key's secret, and that the
// folder is byte for byte what it was.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "agent/io/log.h"
#include "agent/json/value.h"
#include "agent/service-host/log_file.h"
#include "agent/service-host/status_command.h"
#include "agent/service-host/status_log.h"
#include "agent/service-host/status_render.h"
#include "central/central_harness.h"
#include "diriver-edivu/subprocess.h"

namespace de::service {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runningCentral;
using testing::tempDir;
using testing::writeText;

const char* kToken = "nydo_status_token_S3CRET";
// A second source's token that the server was never given: refused every cycle.
const char* kRefusedToken = "nydo_status_revoked_R3VOKD";
const int64_t kLine = 40;  // bytes of each alert line the rows write

int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string alertLines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    std::string line = R"({"rule":"status","n":)" + std::to_string(1000 + i) + "}";
    line.resize(kLine - 1, ' ');
    s += line + "\n";
  }
  return s;
}

// Every entry of the folder with its kind, mode and bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> all;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += ":" + readText(e.path().string());
    all[e.path().string()] = v;
  }
  return all;
}

// One state folder: agent.json naming one source under alerts/, and the log.
// contact.json is the agent's own, but for the rows that need one it could
// not have written (stale, from an agent long gone).
struct stateFolder {
  tempDir dir;
  std::string server;
  std::string agentOut;

  std::string alerts() const { return dir / "alerts/events.json"; }

  std::string key() const {
    return std::string("rustinel|") + dir.path + "/alerts/*.json|" +
           std::string(kToken).substr(std::string(kToken).size() - 6);
  }

  // `more` adds sources after the first, as JSON objects with a leading comma.
  void configure(const std::string& url, const std::string& more = "") {
    server = url;
    fs::create_directories(dir / "alerts");
    fs::create_directories(dir / "logs");
    writeText(dir / "agent.json",
              R"({"server":")" + url + R"(","interval":5,"sources":[{"path":")" + dir.path +
                  R"(/alerts/*.json","token":")" + kToken + R"(","start":"begin"})" + more + "]}");
  }
  void addAlerts(int n) {
    std::string old = readText(alerts());
    writeText(alerts(), old + alertLines(n));
  }
  // One cycle of the real agent, its output kept in the log between the
  // host's lines as the service host writes them.
  void runAgent() {
    test::ranProgram r = test::runProgram(
        DE_BINARY, {DE_BINARY, "--once", "--config", dir / "agent.json", "--state", dir.path},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    agentOut += r.out;
    hostLine("[+] serviço: agente iniciado (pid 4242): diriver-edivu.exe --config agent.json");
    appendLog(r.out);
  }
  void hostLine(const std::string& message) { appendLog(stampedLine(message)); }
  void appendLog(const std::string& text) {
    writeText(dir / "logs/agent.log", readText(dir / "logs/agent.log") + text);
  }
  // contact.json in the agent's format, written at `written`: the overall
  // members and the source's given as JSON members ("ok":..., "failed":...).
  void contact(int64_t written, const std::string& overall, const std::string& source) {
    writeText(dir / "contact.json", "{" + overall + R"(,"interval":5,"pid":4242,"sources":{")" +
                                        key() + R"(":{)" + source + R"(}},"started":)" +
                                        std::to_string(written - 600) + R"(,"written":)" +
                                        std::to_string(written) + "}");
  }
  // The same, without the flags: ok and failed as seconds ago (-1: never).
  void contact(int64_t now, int64_t writtenAgo, int64_t okAgo, int64_t failedAgo,
               const std::string& error) {
    auto at = [&](int64_t ago) { return std::to_string(ago < 0 ? 0 : now - ago); };
    std::string members =
        R"("error":")" + error + R"(","failed":)" + at(failedAgo) + R"(,"ok":)" + at(okAgo);
    contact(now - writtenAgo, members, members);
  }
};

// contact.json's members for `at` and `failedAt` (0: never), with the flag.
std::string outcome(int64_t okAt, int64_t failedAt, bool failing, const std::string& error = "") {
  return R"("error":")" + error + R"(","failed":)" + std::to_string(failedAt) + R"(,"failing":)" +
         (failing ? "true" : "false") + R"(,"ok":)" + std::to_string(okAt);
}

// The first character of out that a terminal acts on (C0 but the line feed,
// DEL, C1, the bidirectional controls), as its offset; npos when none.
size_t rawControl(std::string_view out) {
  for (size_t i = 0; i < out.size(); i++) {
    unsigned char c = out[i], n = i + 1 < out.size() ? out[i + 1] : 0,
                  m = i + 2 < out.size() ? out[i + 2] : 0;
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    if (c == 0xC2 && n >= 0x80 && n <= 0x9F) return i;
    if (c == 0xE2 && n == 0x80 && m >= 0xAA && m <= 0xAE) return i;
    if (c == 0xE2 && n == 0x81 && m >= 0xA6 && m <= 0xA9) return i;
  }
  return std::string_view::npos;
}

// The host's lines of so many restarts of the agent, each followed by its new start.
void restarts(stateFolder& f, int n) {
  for (int i = 0; i < n; i++) {
    f.hostLine("[!] serviço: o agente terminou com status 1 após 2 s; novo início em 1 s");
    f.hostLine("[+] serviço: agente iniciado (pid 4243): diriver-edivu.exe --config agent.json");
  }
}

// An alert file that the agent cannot read: a write-only sysfs file, which
// refuses even root while its status reads fine; for another user, a file
// without read access. False when neither can be had here.
bool unreadable(const std::string& path) {
  if (::geteuid() != 0) {
    writeText(path, "{\"a\":1}\n");
    return ::chmod(path.c_str(), 0) == 0;
  }
  const char* writeOnly = "/sys/bus/pci/rescan";
  if (::access(writeOnly, F_OK) != 0) return false;
  std::error_code ec;
  fs::create_symlink(writeOnly, path, ec);
  return !ec;
}

platform::serviceFacts running(int64_t now) {
  return {platform::serviceRun::running, 4241, now - 3600};
}

statusOutcome runStatus(const std::string& dir, const platform::serviceFacts& service,
                        std::vector<std::string> args, int64_t now) {
  statusInputs in;
  in.stateDir = "/nonexistent-default";
  in.now = now;
  in.serviceKnown = true;
  in.service = service;
  args.insert(args.begin(), {"--state", dir});
  return statusCommand(args, in);
}

// The secrets the folder holds: the token and every key secret.
std::vector<std::string> secrets(const stateFolder& f) {
  std::vector<std::string> s = {kToken, kRefusedToken};
  json::document doc;
  if (doc.parse(readText(f.dir / "keys.json")) && doc.root().isObject()) {
    for (size_t i = 0; i < doc.root().size(); i++) {
      json::value secret = doc.root().at(i).findFold("secret");
      if (secret.isString() && secret.asString().size() > 0) {
        s.emplace_back(secret.asString());
      }
    }
  }
  return s;
}

std::string keyIdOf(const stateFolder& f) {
  json::document doc;
  if (!doc.parse(readText(f.dir / "keys.json")) || !doc.root().isObject() ||
      doc.root().size() == 0) {
    return "";
  }
  return std::string(doc.root().at(0).findFold("key_id").asString());
}

struct row {
  const char* name;
  std::function<void(stateFolder&, int64_t now)> make;
  std::function<platform::serviceFacts(int64_t now)> service;
  std::vector<std::string> args;
  int exit;
  std::vector<std::string> text;  // lines or parts the text must hold
  std::vector<std::string> json;  // parts the JSON must hold
  size_t failingSources = 0;      // sources the verdict names, by vendor and glob
};

// Set by a row's maker that cannot make its folder on this machine.
std::string rowUnavailable;

// The reference server every row that reaches one shares.
runningCentral* central = nullptr;

class Status : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { central = new runningCentral({"--token", kToken}); }
  static void TearDownTestSuite() {
    delete central;
    central = nullptr;
  }
};

void healthy(stateFolder& f, int64_t) {
  f.configure("http://127.0.0.1:" + std::to_string(central->port()));
  f.addAlerts(3);
  f.runAgent();
}

TEST_F(Status, StateFoldersGiveTheirFactsAndExitStatus) {
  auto none = [](int64_t) { return platform::serviceFacts{}; };
  auto stopped = [](int64_t) {
    return platform::serviceFacts{platform::serviceRun::stopped, 0, 0};
  };
  auto starting = [](int64_t) {
    return platform::serviceFacts{platform::serviceRun::startPending, 77, 0};
  };
  const std::string three = std::to_string(3 * kLine);
  std::vector<row> rows = {
      {"healthy",
       healthy,
       running,
       {},
       0,
       {"diriver-edivu: saudável (status 0)", "serviço: em execução desde ", "(pid 4241)",
        "modo: agente", "reinícios do agente na última hora: 0",
        "entregue " + three + " de " + three + " bytes, faltam 0", "3 alerta(s)",
        "registro do token …S3CRET", "por enviar, todos os arquivos: 0 bytes"},
       {R"("status":0)", R"("state":"running")", R"("enrolled":true)",
        R"("offset":)" + three + R"(,"size":)" + three + R"(,"unsent":0)",
        R"("last_upload_count":3)"}},
      {"behind",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.addAlerts(50);
       },
       running,
       {"--behind", "1000"},
       6,
       {"atrasado: 2000 bytes por enviar (limite 1000)", "faltam 2000",
        "por enviar, todos os arquivos: 2000 bytes (limite 1000)"},
       {R"("status":6)", R"("unsent_total":2000)", R"("behind_limit":1000)"}},
      {"behind under the default limit is healthy",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.addAlerts(50);
       },
       running,
       {},
       0,
       {"faltam 2000", "(limite 67108864)"},
       {R"("status":0)"}},
      {"never enrolled: the server was never reached",
       [](stateFolder& f, int64_t) {
         f.configure("http://127.0.0.1:" + std::to_string(closedPort()));
         f.addAlerts(2);
         f.runAgent();
       },
       running,
       {},
       5,
       {"nunca registrado", "a última troca com o servidor falhou",
        "última falha: ", "Connection refused", "última falha no log: ",
        "entregue 0 de " + std::to_string(2 * kLine) + " bytes, faltam " +
            std::to_string(2 * kLine)},
       {R"("status":5)", R"("enrolled":false)", R"("last_ok":0,"last_failed":)",
        "Connection refused"},
       1},
      {"server failing after it was reached",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         std::string cfg = readText(f.dir / "agent.json");
         cfg.replace(cfg.find(f.server), f.server.size(),
                     "http://127.0.0.1:" + std::to_string(closedPort()));
         writeText(f.dir / "agent.json", cfg);
         f.addAlerts(1);
         f.runAgent();
       },
       running,
       {},
       5,
       // The file is under a head signature's 256 bytes, so its growth has it
       // read again from its start: all four lines are owed.
       {"a última troca com o servidor falhou", "[!] envio falhou",
        "entregue 0 de " + std::to_string(4 * kLine) + " bytes, faltam " +
            std::to_string(4 * kLine),
        "chave "},
       {R"("status":5)", R"("enrolled":true)"},
       1},
      {"contact.json stale",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now, 600, 600, -1, "");
       },
       running,
       {},
       5,
       {"contact.json sem atualização há 10 min"},
       {R"("status":5)"}},
      {"contact.json missing",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         fs::remove(f.dir / "contact.json");
       },
       running,
       {},
       5,
       {"contact.json ausente"},
       {R"("present":false)"}},
      {"truncated state.json",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         std::string s = readText(f.dir / "state.json");
         writeText(f.dir / "state.json", s.substr(0, s.size() / 2));
       },
       running,
       {},
       0,
       {"state.json danificado", "ainda não lido pelo agente", "faltam " + three},
       {R"("listed":false)", "state.json danificado"}},
      {"keys.json that is not JSON",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         writeText(f.dir / "keys.json", "{\"a\": [1, 2");
       },
       running,
       {},
       0,
       {"keys.json danificado", "nunca registrado"},
       {R"("enrolled":false)"}},
      {"only state.json.tmp",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         fs::rename(f.dir / "state.json", f.dir / "state.json.tmp");
       },
       running,
       {},
       0,
       {"state.json.tmp presente: gravação em andamento ou interrompida",
        "ainda não lido pelo agente"},
       {"state.json.tmp presente"}},
      {"a FIFO for contact.json and for the log",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         fs::remove(f.dir / "contact.json");
         mkfifo((f.dir / "contact.json").c_str(), 0600);
         fs::remove(f.dir / "logs/agent.log");
         mkfifo((f.dir / "logs/agent.log").c_str(), 0600);
       },
       running,
       {},
       5,
       {"contact.json ilegível", "log: ", "último envio: nenhum no log"},
       {R"("status":5)"}},
      {"a source refused every cycle beside one that ships",
       [](stateFolder& f, int64_t) {
         f.configure("http://127.0.0.1:" + std::to_string(central->port()),
                     R"(,{"vendor":"wazuh","path":")" + f.dir.path +
                         R"(/refused/*.json","token":")" + kRefusedToken + R"(","start":"begin"})");
         fs::create_directories(f.dir / "refused");
         writeText(f.dir / "refused/ossec.json", alertLines(2));
         f.addAlerts(3);
         f.runAgent();
       },
       running,
       {},
       5,
       {"diriver-edivu: fonte falhando: wazuh ", "/refused/*.json (", "3 alerta(s)",
        "    falhando: a última troca desta fonte falhou"},
       {R"("status":5)", R"("failing_sources":[{"vendor":"wazuh","path":")", R"("failing":true)"},
       1},
      {"a source whose alert file cannot be read",
       [](stateFolder& f, int64_t) {
         f.configure("http://127.0.0.1:" + std::to_string(central->port()));
         if (!unreadable(f.alerts())) {
           rowUnavailable = "no file this user cannot read";
           return;
         }
         f.runAgent();
       },
       running,
       {},
       5,
       {"diriver-edivu: fonte falhando: rustinel ", "/alerts/*.json (sem acesso a events.json: "},
       {R"("status":5)", R"("failing":true)"},
       1},
      {"the poll refused in the second of an accepted upload",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now, outcome(now, now, true, "HTTP 401"), outcome(now, 0, false));
       },
       running,
       {},
       5,
       {"a última troca com o servidor falhou"},
       {R"("status":5)", R"("failing":true)"}},
      {"a source refused in the second of an accepted poll",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now, outcome(now, now, false, "HTTP 401"), outcome(now, now, true, "HTTP 401"));
       },
       running,
       {},
       5,
       {"fonte falhando: rustinel ", "/alerts/*.json (HTTP 401)"},
       {R"("status":5)"},
       1},
      {"a success in the second of a failure, after it",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now, outcome(now, now, false, "HTTP 500"), outcome(now, now, false, "HTTP 500"));
       },
       running,
       {},
       0,
       {"diriver-edivu: saudável (status 0)"},
       {R"("failing_sources":[])"}},
      {"contact.json written while the clock was ahead",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now + 600, outcome(now + 600, 0, false), outcome(now + 600, 0, false));
       },
       running,
       {},
       5,
       {"contact.json gravado no futuro (", "(no futuro: daqui a "},
       {R"("status":5)"}},
      {"a success stamped ahead by more than a cycle and a minute",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now, outcome(now + 600, now, false), outcome(now + 600, 0, false));
       },
       running,
       {},
       5,
       {"última troca com sucesso no futuro ("},
       {R"("status":5)"}},
      {"stamps ahead within a cycle and a minute",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.contact(now + 60, outcome(now + 60, 0, false), outcome(now + 60, 0, false));
       },
       running,
       {},
       0,
       {"diriver-edivu: saudável (status 0)"},
       {R"("status":0)"}},
      {"a crash loop between restarts",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         restarts(f, 3);
       },
       running,
       {},
       5,
       {"o agente reiniciou 3 vezes na última hora: reinícios em série",
        "reinícios do agente na última hora: 3\n"},
       {R"("restarts_last_hour":3,"restarts_since_start":3,"restarting":false)"}},
      {"two restarts are no loop",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         restarts(f, 2);
       },
       running,
       {},
       0,
       {"reinícios do agente na última hora: 2\n"},
       {R"("restarts_since_start":2)"}},
      {"restarts before the service was started again",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         restarts(f, 3);
         f.hostLine("[i] serviço: agente encerrado pela parada do serviço");
         f.hostLine("[i] serviço: parado");
         f.hostLine("[+] serviço: iniciado");
         f.hostLine(
             "[+] serviço: agente iniciado (pid 4244): diriver-edivu.exe --config agent.json");
       },
       running,
       {},
       0,
       {"reinícios do agente na última hora: 3 (0 desde o início do serviço)"},
       {R"("restarts_last_hour":3,"restarts_since_start":0)"}},
      {"terminal controls in texts from the folder",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         const std::string bad = R"(\u009b31m\u202egnp.exe\u2066\u007f)";
         f.contact(now, outcome(now, now - 30, false, bad), outcome(now, now - 30, false, bad));
       },
       running,
       {},
       0,
       {R"(\u009b31m\u202egnp.exe\u2066\x7f)"},
       {R"("error":"\u009b31m\u202egnp.exe\u2066\u007f")"}},
      {"not installed",
       healthy,
       none,
       {},
       3,
       {"serviço: não instalado"},
       {R"("state":"not_installed")"}},
      {"stopped",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.hostLine("[i] serviço: agente encerrado pela parada do serviço");
         f.hostLine("[i] serviço: parado");
       },
       stopped,
       {},
       4,
       {"serviço: parado desde "},
       {R"("status":4)", R"("state":"stopped")"}},
      {"start pending is not healthy yet",
       healthy,
       starting,
       {},
       4,
       {"serviço: iniciando"},
       {R"("state":"start_pending")"}},
      {"agent restarting",
       [](stateFolder& f, int64_t now) {
         healthy(f, now);
         f.hostLine("[!] serviço: o agente terminou com status 1 após 2 s; novo início em 4 s");
       },
       running,
       {},
       5,
       {"reinícios do agente na última hora: 1", "o agente está reiniciando",
        "o agente terminou com status 1 após 2 s"},
       {R"("restarts_last_hour":1)", R"("restarting":true)"}},
      {"relay reaching the central server",
       [](stateFolder& f, int64_t) {
         fs::create_directories(f.dir / "logs");
         writeText(f.dir / "service.conf", "mode=relay\nserver=https://central.test:8443\n");
         f.hostLine("[+] serviço: agente iniciado (pid 9): diriver-edivu.exe --relay");
       },
       running,
       {"--json"},
       0,
       {},
       {R"("mode":"relay")", R"("server":"https://central.test:8443")"}},
      {"relay with the central server out of reach",
       [](stateFolder& f, int64_t) {
         fs::create_directories(f.dir / "logs");
         writeText(f.dir / "service.conf", "mode=relay\nserver=https://central.test:8443\n");
         f.hostLine("[+] serviço: agente iniciado (pid 9): diriver-edivu.exe --relay");
         f.hostLine(
             "[!] central indisponível (/api/ingest): dial tcp: refused — o agente vai "
             "reenviar");
       },
       running,
       {},
       5,
       {"modo: relay", "central indisponível nos últimos 2 minutos"},
       {R"("status":5)"}},
      {"relay refusing an agent's broken request",
       [](stateFolder& f, int64_t) {
         fs::create_directories(f.dir / "logs");
         writeText(f.dir / "service.conf", "mode=relay\nserver=https://central.test:8443\n");
         f.hostLine("[+] serviço: agente iniciado (pid 9): diriver-edivu.exe --relay");
         f.hostLine(
             "[!] relay: pedido incompleto ou malformado de 10.0.0.7 (/api/ingest): read request "
             "body: bad chunk — falha do lado do agente");
       },
       running,
       {"--json"},
       0,
       {},
       {R"("mode":"relay")", R"("status":0)"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stateFolder f;
    int64_t now = testing::unixNow();
    rowUnavailable.clear();
    r.make(f, now);
    if (::testing::Test::HasFatalFailure()) return;
    if (!rowUnavailable.empty()) {
      std::printf("row \"%s\" not run: %s\n", r.name, rowUnavailable.c_str());
      continue;
    }
    std::vector<std::string> hidden = secrets(f);
    auto before = snapshot(f.dir.path);
    now = testing::unixNow();
    statusOutcome text = runStatus(f.dir.path, r.service(now), r.args, now);
    std::vector<std::string> jsonArgs = r.args;
    jsonArgs.push_back("--json");
    statusOutcome js = runStatus(f.dir.path, r.service(now), jsonArgs, now);
    EXPECT_EQ(text.exit, r.exit) << text.out;
    EXPECT_EQ(js.exit, r.exit) << js.out;
    EXPECT_EQ(text.err, "");
    for (const std::string& want : r.text)
      EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
    for (const std::string& want : r.json)
      EXPECT_NE(js.out.find(want), std::string::npos) << want << "\n" << js.out;
    json::document doc;
    ASSERT_TRUE(doc.parse(js.out)) << js.out;
    EXPECT_EQ(doc.root().find("status").asInt(), r.exit);
    // Nothing a terminal acts on, in either form, whatever the folder holds.
    EXPECT_EQ(rawControl(text.out), std::string::npos) << text.out;
    EXPECT_EQ(rawControl(js.out), std::string::npos) << js.out;
    // The failing sources; when they decide, each is named in the verdict
    // by its vendor and glob.
    json::value failing = doc.root().find("failing_sources");
    EXPECT_EQ(failing.isArray() ? failing.size() : 0, r.failingSources) << js.out;
    const std::string verdictLine = text.out.substr(0, text.out.find('\n'));
    const bool sourcesDecide = verdictLine.rfind("diriver-edivu: fonte", 0) == 0;
    for (size_t i = 0; sourcesDecide && i < failing.size(); i++) {
      std::string name = std::string(failing.at(i).find("vendor").asString()) + " " +
                         std::string(failing.at(i).find("path").asString());
      EXPECT_NE(verdictLine.find(name), std::string::npos) << name << "\n" << verdictLine;
      EXPECT_NE(doc.root().find("verdict").asString().find(name), std::string::npos) << name;
    }
    for (const std::string& s : hidden) {
      EXPECT_EQ(text.out.find(s), std::string::npos) << "secret in text";
      EXPECT_EQ(js.out.find(s), std::string::npos) << "secret in JSON";
    }
    std::string keyId = keyIdOf(f);
    if (!keyId.empty() && r.exit != 3 &&
        std::string(r.name).find("keys.json") == std::string::npos) {
      EXPECT_NE(text.out.find("chave " + keyId), std::string::npos) << text.out;
    }
    EXPECT_EQ(snapshot(f.dir.path), before) << "the status changed the folder";
  }
}

// Restarts counted for a crash loop across the live log and a rotated one:
// those before the service's last start do not count, whichever file holds it.
TEST(StatusRestarts, CountSinceTheServiceLastStarted) {
  const int64_t now = testing::unixNow();
  auto at = [&](int64_t ago, const std::string& msg) {
    return localStamp(now - ago) + " " + msg + "\n";
  };
  const std::string end =
      "[!] serviço: o agente terminou com status 1 após 2 s; novo início em 1 s";
  const std::string started = "[+] serviço: iniciado";
  struct testCase {
    const char* name;
    std::string older, newer;  // the rotated file, then the live one
    int64_t lastHour, sinceStart;
  } cases[] = {
      {"all in the live file", "", at(300, end) + at(200, end) + at(100, end), 3, 3},
      {"split over both files", at(300, end) + at(200, end), at(100, end), 3, 3},
      {"a start in the live file", at(300, end) + at(200, end), at(150, started) + at(100, end), 3,
       1},
      {"a start in the rotated file", at(300, end) + at(250, started) + at(200, end), at(100, end),
       3, 2},
      {"older than the hour", at(4000, end) + at(3700, end), at(100, end), 1, 1},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    logFacts facts;
    scanLogText(c.newer, now, facts);
    scanLogText(c.older, now, facts);
    EXPECT_EQ(facts.restartsLastHour, c.lastHour);
    EXPECT_EQ(facts.restartsSinceStart, c.sinceStart);
  }
}

TEST(StatusAge, ReadsInTheUnitThatFits) {
  struct testCase {
    int64_t seconds;
    const char* says;
  } cases[] = {
      {-5, "0 s"},
      {0, "0 s"},
      {119, "119 s"},
      {120, "2 min"},
      {7199, "119 min"},
      {7200, "2 h"},
      {48 * 3600 - 1, "47 h"},
      {48 * 3600, "2 dia(s)"},
      {40 * 86400, "40 dia(s)"},
  };
  for (const testCase& c : cases) EXPECT_EQ(ageText(c.seconds), c.says) << c.seconds;
}

TEST(StatusUsage, BadWordsExitTwoWithOneLine) {
  struct testCase {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--bogus"}, "opção desconhecida: --bogus"},
      {{"--state"}, "--state pede um valor"},
      {{"--state="}, "--state pede uma pasta"},
      {{"--behind", "12k"}, "--behind pede um número de bytes"},
      {{"--behind", "-5"}, "--behind pede um número de bytes"},
      {{"--behind", "9999999999999999999999"}, "--behind pede um número de bytes"},
      {{"--json", "extra"}, "opção desconhecida: extra"},
  };
  for (const testCase& c : cases) {
    statusInputs in;
    in.stateDir = "/nonexistent";
    statusOutcome o = statusCommand(c.args, in);
    EXPECT_EQ(o.exit, 2) << c.says;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

}  // namespace
}  // namespace de::service
