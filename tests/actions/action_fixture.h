// Shared ground for the action tests: a temporary folder with fake Windows
// tools (small sh scripts that record their arguments and answer with a set
// output and exit status) placed first on PATH, and an agent record whose
// state folder lives in the same temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/actions/outcome.h"
#include "agent/json/value.h"
#include "agent/json/writer.h"

namespace de::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Parsed params that stay valid as long as the holder lives.
struct params {
  std::unique_ptr<json::document> doc = std::make_unique<json::document>();
  explicit params(std::string_view text) { EXPECT_TRUE(doc->parse(text)) << text; }
  json::value root() const { return doc->root(); }
};

// {"name":"value",...} with the values escaped as JSON strings.
inline std::string textMembers(std::initializer_list<std::pair<std::string, std::string>> m) {
  std::string out;
  json::objectWriter w(out);
  for (const auto& [k, v] : m) w.str(k, v);
  w.close();
  return out;
}

class actionTest : public ::testing::Test {
 protected:
  fs::path root;
  fs::path tools;  // fake tools, first on PATH
  fs::path state;  // the agent's state folder
  std::string oldPath;
  actions::actionSettings a;  // what the actions are given

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "de-act-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    tools = root / "tools";
    state = root / "state";
    fs::create_directories(tools);
    fs::create_directories(state);
    for (const char* name : {"taskkill", "netsh", "powershell", "cmd"}) fakeTool(name);
    const char* p = std::getenv("PATH");
    oldPath = p ? p : "";
    setPath(tools.string() + ":" + oldPath);
    a.stateDir = state.string();
    a.enforce = false;
  }

  void TearDown() override {
    setPath(oldPath);
    fs::permissions(root, fs::perms::owner_all);
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(root, ec);
  }

  static void setPath(const std::string& p) { setenv("PATH", p.c_str(), 1); }

  // A tool that writes each argument followed by a NUL to <name>.args, then
  // prints <name>.out and exits with the status in <name>.exit (0 if none).
  void fakeTool(const std::string& name) {
    fs::path base = tools / name;
    std::string script =
        "#!/bin/sh\n"
        ": > '" +
        base.string() +
        ".args'\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" +
        base.string() +
        ".args'; done\n"
        "[ -f '" +
        base.string() + ".out' ] && cat '" + base.string() +
        ".out'\n"
        "[ -f '" +
        base.string() + ".stderr' ] && cat '" + base.string() +
        ".stderr' >&2\n"
        "exit $(cat '" +
        base.string() + ".exit' 2>/dev/null || echo 0)\n";
    spit(base, script);
    fs::permissions(base, fs::perms::owner_all);
  }

  void toolOutput(const std::string& name, const std::string& out) {
    spit(tools / (name + ".out"), out);
  }
  void toolStderr(const std::string& name, const std::string& s) {
    spit(tools / (name + ".stderr"), s);
  }
  void toolExit(const std::string& name, int status) {
    spit(tools / (name + ".exit"), std::to_string(status));
  }
  bool toolRan(const std::string& name) const { return fs::exists(tools / (name + ".args")); }

  // The arguments the tool was last run with.
  std::vector<std::string> toolArgs(const std::string& name) const {
    std::string raw = slurp(tools / (name + ".args"));
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t k = raw.find('\0'); k != std::string::npos; k = raw.find('\0', start)) {
      args.push_back(raw.substr(start, k - start));
      start = k + 1;
    }
    return args;
  }

  void forgetRuns() {
    for (const char* name : {"taskkill", "netsh", "powershell", "cmd", "bash", "sh"}) {
      fs::remove(tools / (std::string(name) + ".args"));
    }
  }
};

}  // namespace de::testing
