// The built program, run as operators run it: exit statuses, standard
// output and standard error byte for byte, and the state folder untouched
// until the checks have passed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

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
  // One UTF-8 byte-order mark is read past; anything more is not JSON.
  const std::string twoBoms = write("boms.json", "\xef\xbb\xbf\xef\xbb\xbf{}");
  const std::string utf16 = write("utf16.json", std::string("\xff\xfe{\0}\0", 6));
  const std::string bomOnly = write("bom-only.json", "\xef\xbb\xbf");
  const std::string bomTyped = write("bom-typed.json", "\xef\xbb\xbf{\"interval\":\"5\"}");
  const std::string bomLate = write("bom-late.json", " \xef\xbb\xbf{}");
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
      {{"-config", twoBoms}, "config JSON inválido\n", 2},
      {{"-config", utf16}, "config JSON inválido\n", 2},
      {{"-config", bomOnly}, "config JSON inválido\n", 2},
      {{"-config", bomTyped}, "config JSON inválido\n", 2},
      {{"-config", bomLate}, "config JSON inválido\n", 2},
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

TEST_F(Program, ConfigFileWithAByteOrderMarkIsReadPastIt) {
  int port = refusingPort();
  ASSERT_NE(port, 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  const std::string bom = "\xef\xbb\xbf";
  struct {
    const char* name;
    std::string text;
    std::string banner;  // what the first log line ends with
  } cases[] = {
      {"as PowerShell 5 writes it", bom + R"({"server":")" + server + "\"}\r\n", " -> " + server},
      {"an empty object", bom + "{}", " -> "},
      {"null", bom + "null", " -> "},
      {"white space after the mark", bom + "\r\n {\"server\":\"" + server + "/\"}",
       " -> " + server},
      // Only a mark at the very start is one; inside a text it is a character.
      {"a mark inside a value", bom + R"({"server":")" + server + "/" + bom + "\"}",
       " -> " + server + "/" + bom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = dir_ + "/state-" + std::to_string(&c - cases);
    test::ranProgram r = run({"-config", write("agent.json", c.text), "-state", state, "-once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(first.ends_with(c.banner)) << first;
    EXPECT_TRUE(fs::exists(state));
  }
}

// A state folder that is no folder ends the start with status 2, before
// anything is written: the run would otherwise keep no key and no offset.
TEST_F(Program, StateFolderThatIsNoFolderEndsTheStart) {
  const std::string file = write("state-file", "an operator's notes\n");
  fs::create_symlink(file, dir_ + "/state-link");
  ASSERT_EQ(mkfifo((dir_ + "/state-fifo").c_str(), 0600), 0);
  struct {
    const char* name;
    std::string state;
    bool throughConfig;  // given as the file's "state" rather than the option
  } cases[] = {
      {"a regular file", file, false},
      {"a regular file named in the configuration file", file, true},
      {"a link to a regular file", dir_ + "/state-link", false},
      {"a FIFO", dir_ + "/state-fifo", false},
      {"a device", "/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-once"};
    if (c.throughConfig) {
      args.insert(args.end(), {"-config", write("agent.json", R"({"state":")" + c.state + "\"}"),
                               "-state", dir_ + "/unused"});
    } else {
      args.insert(args.end(), {"-server", "http://127.0.0.1:9", "-token", "t", "-path",
                               dir_ + "/none/*.log", "-state", c.state});
    }
    test::ranProgram r = run(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "a pasta de estado não é uma pasta: " + c.state + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(file), "an operator's notes\n");
    EXPECT_FALSE(fs::exists(dir_ + "/unused"));
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }
  // A folder reached through a link is a folder.
  fs::create_directory(dir_ + "/real-state");
  fs::create_directory_symlink(dir_ + "/real-state", dir_ + "/state-dir-link");
  test::ranProgram r = run({"-once", "-server", "http://127.0.0.1:9", "-token", "t", "-path",
                            dir_ + "/none/*.log", "-state", dir_ + "/state-dir-link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/real-state/machine-id"));
}

// The files in the state folder are read only when they are regular files
// of a sane size, and never waited on: a start goes on without what they
// would have held, and says so for what it names.
TEST_F(Program, StateFilesThatAreNoFilesNeitherHangNorExhaustTheStart) {
  int port = refusingPort();
  ASSERT_NE(port, 0);
  enum kind { zeroLink, fifo, huge, hugeSparse };
  struct {
    const char* name;  // in the state folder
    kind what;
    bool logged;  // named in a "[!]" line
  } cases[] = {
      {"keys.json", zeroLink, true},    {"keys.json", fifo, true},
      {"keys.json", huge, true},        {"machine-id", zeroLink, true},
      {"machine-id", fifo, true},       {"machine-id", huge, true},
      {"state.json", fifo, true},       {"state.json", zeroLink, true},
      {"state.json", hugeSparse, true},
  };
  for (const auto& c : cases) {
    const std::string state = dir_ + "/state-" + std::to_string(&c - cases);
    const std::string path = state + "/" + c.name;
    SCOPED_TRACE(path);
    fs::create_directories(state);
    switch (c.what) {
      case zeroLink:
        fs::create_symlink("/dev/zero", path);
        break;
      case fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case huge:  // past the 1 MiB cap, and in every other way well-formed
        spit(path, "{\"" + std::string(std::size_t(1) << 20, 'a') + "\":null}");
        break;
      case hugeSparse:  // past the 64 MiB cap without taking the disk
        spit(path, "{}");
        fs::resize_file(path, (std::uintmax_t(64) << 20) + 1);
        break;
    }
    test::ranProgram r = test::runProgram(
        kProgram,
        {"diriver-edivu", "-once", "-server", "http://127.0.0.1:" + std::to_string(port), "-token",
         "t", "-path", dir_ + "/none/*.log", "-state", state},
        {"PATH=/usr/bin:/bin"}, dir_, 20000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string line = "[!] arquivo de estado ignorado: read " + path + ": ";
    EXPECT_EQ(r.out.find(line) != std::string::npos, c.logged) << r.out;
    if (c.logged) {
      const std::string why =
          c.what == huge || c.what == hugeSparse ? "file too large" : "not a regular file";
      EXPECT_NE(r.out.find(line + why + "\n"), std::string::npos) << r.out;
    }
    // The run went on: its banner and its identity are there.
    EXPECT_NE(r.out.find(" [+] Nydo EDR Agent (Go) 3.1-go em "), std::string::npos) << r.out;
    if (std::string(c.name) == "machine-id") {
      // The agent made itself a new identity in place of what it could not read.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(slurp(path).size(), 32u);
    }
  }
}

}  // namespace
}  // namespace de
