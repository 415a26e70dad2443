// The built program, run as operators run it: exit statuses, standard
// output and standard error byte for byte, and the state folder untouched
// until the checks have passed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "diriver-edivu/listing.h"
#include "diriver-edivu/subprocess.h"

namespace de {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = DE_BINARY;
const std::string kWindowsState = "\"C:\\\\ProgramData\\\\DiviDAZ\"";
const std::string kAgentUsage =
    "uso: diriver-edivu --config <json>  |  --server <url> --token <nydo_...> --path <glob> "
    "[--vendor rustinel|wazuh] [--enforce]\n";
const std::string kRelayUsage =
    "uso (relay): diriver-edivu --relay --listen :8787 --server https://central.example.com:8787 "
    "[--insecure]\n";

// A 127.0.0.1 port with nothing listening, so that every request fails fast.
int refusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/de-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs the program as "diriver-edivu" with a minimal environment.
  test::ranProgram run(std::vector<std::string> args, std::vector<std::string> env = {},
                       const std::string& argv0 = "diriver-edivu") {
    args.insert(args.begin(), argv0);
    env.push_back("PATH=/usr/bin:/bin");
    return test::runProgram(kProgram, args, env, dir_);
  }

  std::string dir_;
};

TEST_F(Program, FailuresEndBeforeTheStateFolderIsTouched) {
  const std::string listing = test::expectedListing("diriver-edivu", kWindowsState);
  const std::string missing = dir_ + "/missing.json";
  const std::string bom = write("bom.json", "\xef\xbb\xbf{\"server\":\"s\"}");
  const std::string typed = write("typed.json", R"({"interval":"5"})");
  const std::string notArray = write("obj.json", R"({"sources":{"path":"p"}})");
  struct testCase {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const testCase cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n" + listing, 2},
      {{"--server"}, "flag needs an argument: -server\n" + listing, 2},
      {{"-interval", "x"}, "invalid value \"x\" for flag -interval: parse error\n" + listing, 2},
      {{"--interval=1e400"},
       "invalid value \"1e400\" for flag -interval: value out of range\n" + listing,
       2},
      {{"-once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error\n" + listing, 2},
      {{"---once"}, "bad flag syntax: ---once\n" + listing, 2},
      {{"-h"}, listing, 0},
      {{"--help", "-bogus"}, listing, 0},
      {{}, kAgentUsage, 2},
      {{"-server", "http://s", "-token", "t"}, kAgentUsage, 2},
      {{"-config=", "-server", "http://s", "-path", "p"}, kAgentUsage, 2},
      // Options after the first word that is not one are never seen.
      {{"-server", "http://s", "word", "-token", "t", "-path", "p"}, kAgentUsage, 2},
      {{"-relay", "-config", missing}, kRelayUsage, 2},
      {{"-config", missing, "-server", "http://s", "-token", "t", "-path", "p"},
       "não consegui ler o config: open " + missing + ": no such file or directory\n",
       2},
      {{"-config", dir_}, "não consegui ler o config: read " + dir_ + ": is a directory\n", 2},
      {{"-config", bom}, "config JSON inválido\n", 2},
      {{"-config", typed, "-interval", "3"}, "config JSON inválido\n", 2},
      {{"-config", notArray}, "config JSON inválido\n", 2},
  };
  const std::string state = dir_ + "/state";
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::ranProgram r = run(args);
    std::string what = c.err.substr(0, c.err.find('\n'));
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_FALSE(fs::exists(state)) << what;
  }
}

TEST_F(Program, ListingShowsTheProgramAsInvokedAndTheStateDefault) {
  test::ranProgram r = run({"--help"}, {"ProgramData=" + dir_ + "/pd/"}, "./some/dir/agent");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, test::expectedListing("./some/dir/agent", "\"" + dir_ + "/pd/DiviDAZ\""));

  r = run({"-h"}, {"ProgramData="});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, test::expectedListing("diriver-edivu", kWindowsState));
}

TEST_F(Program, RelativeConfigPathIsTakenFromTheWorkingFolder) {
  write("rel.json", "{\"server\": 1}");
  test::ranProgram r = run({"-config", "rel.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "config JSON inválido\n");
}

TEST_F(Program, RelayModeNeverReadsTheConfigFile) {
  // A central URL without a scheme has no host: the relay refuses it, which
  // shows that the missing configuration file was not looked at.
  test::ranProgram r = run({"-relay", "-config", dir_ + "/missing.json", "-server", "127.0.0.1:9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "servidor central inválido: 127.0.0.1:9\n");
}

TEST_F(Program, ConfigFileModeRunsOneCycleWithTheMergedSettings) {
  int port = refusingPort();
  ASSERT_NE(port, 0);
  fs::create_directories(dir_ + "/alerts");
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  std::string cfg = write("agent.json", R"({"Server":")" + server + R"(///",
      "enforce":false,"state":")" + dir_ + R"(/file-state","unknown":[1],
      "sources":[{"path":")" + dir_ + R"(/alerts/*.json","token":"nydo_program_test"}]})");
  test::ranProgram r = run({"-config", cfg, "-once", "-enforce", "-state", dir_ + "/opt-state",
                            "-server", "http://ignored.invalid", "-token", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "");
  std::string first = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_NE(first.find(" [+] Nydo EDR Agent (Go) 3.1-go em "), std::string::npos) << r.out;
  EXPECT_EQ(first.size() > server.size() + 4 &&
                first.compare(first.size() - server.size() - 5, std::string::npos,
                              " -> " + server + "\n") == 0,
            true)
      << first;
  EXPECT_NE(r.out.find(" · modo: EXECUTAR (--enforce) · 1 fonte(s)\n"), std::string::npos) << r.out;
  // The file's state folder wins over the option's.
  EXPECT_TRUE(fs::exists(dir_ + "/file-state"));
  EXPECT_FALSE(fs::exists(dir_ + "/opt-state"));
}

TEST_F(Program, SingleSourceModeRunsOneCycle) {
  int port = refusingPort();
  ASSERT_NE(port, 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  test::ranProgram r =
      run({"--server", server + "/", "--token", "nydo_single", "--path", dir_ + "/none/*.log",
           "--state", dir_ + "/st", "--once", "--interval", "0", "--", "-enforce"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" -> " + server + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" · modo: SIMULAÇÃO · 1 fonte(s)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir_ + "/st"));
}

}  // namespace
}  // namespace de
