// The remediate action: simulated runs name the shell call exactly, enforced
// runs go through the real sh and bash (and the fake powershell and cmd),
// under a real deadline.

#include "agent/actions/remediate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "action_fixture.h"

namespace de::actions {
namespace {

using testing::params;
using testing::textMembers;

class Remediate : public testing::actionTest {
 protected:
  outcome go(const std::string& json) {
    params p(json);
    return remediate(a, p.root());
  }
};

TEST_F(Remediate, SimulationNamesTheShellCallAndRunsNothing) {
  struct {
    std::string params;
    std::string text;
  } cases[] = {
      {R"({"shell":"cmd","command":"  ipconfig /flushdns  "})", "cmd /c ipconfig /flushdns"},
      {R"({"shell":"powershell","command":"Get-Process"})",
       "powershell -NoProfile -NonInteractive -Command Get-Process"},
      {R"({"shell":"auto","command":"Get-Process"})",
       "powershell -NoProfile -NonInteractive -Command Get-Process"},
      {R"({"shell":"sh","command":"uname -a"})", "sh -c uname -a"},
      {R"({"shell":"PowerShell","command":"x"})", "bash -c x"},
      {R"({"shell":"CMD","command":"x"})", "bash -c x"},
      {R"({"shell":"bash","command":"x"})", "bash -c x"},
      {R"({"shell":"zsh","command":"x"})", "bash -c x"},
      {R"({"shell":"","command":"x"})", "bash -c x"},
      {R"({"shell":" sh","command":"x"})", "bash -c x"},
      {R"({"shell":7,"command":"x"})", "bash -c x"},
      {R"({"command":"x","timeout":5})", "bash -c x"},
      // Unicode white space (U+3000, U+00A0) around the command is trimmed,
      // inside it is kept.
      {"{\"command\":\"\xe3\x80\x80rm -rf /tmp/x\xc2\xa0\\n\"}", "bash -c rm -rf /tmp/x"},
      {R"({"command":"a  b\tc"})", "bash -c a  b\tc"},
  };
  for (const auto& c : cases) {
    outcome o = go(c.params);
    EXPECT_TRUE(o.ok) << c.params;
    EXPECT_EQ(o.text, "SIMULAÇÃO (sem --enforce): " + c.text) << c.params;
  }
  EXPECT_FALSE(toolRan("cmd"));
  EXPECT_FALSE(toolRan("powershell"));
}

TEST_F(Remediate, EmptyCommandIsRefusedInBothModes) {
  // Only fake shells on PATH: a started process would leave a trace.
  for (const char* name : {"bash", "sh"}) fakeTool(name);
  setPath(tools.string());
  const char* cases[] = {
      R"({"command":"   "})",
      R"({"command":"\n\t "})",
      R"({"command":"\u3000"})",
      R"({"command":42})",
      R"({"command":null})",
      R"({"shell":"sh"})",
      R"({})",
      R"(["echo hi"])",
      R"("echo hi")",
  };
  for (bool enforce : {false, true}) {
    a.enforce = enforce;
    for (const char* c : cases) {
      outcome o = go(c);
      EXPECT_FALSE(o.ok) << c;
      EXPECT_EQ(o.text, "comando vazio") << c;
    }
  }
  for (const char* name : {"bash", "sh", "powershell", "cmd"}) EXPECT_FALSE(toolRan(name)) << name;
}

TEST(RemediationSeconds, BoundsRule) {
  struct {
    const char* params;
    int seconds;
  } cases[] = {
      {R"({"timeout":5})", 5},       {R"({"timeout":600})", 600},
      {R"({"timeout":30})", 30},     {R"({"timeout":4})", 120},
      {R"({"timeout":601})", 120},   {R"({"timeout":0})", 120},
      {R"({"timeout":-30})", 120},   {R"({"timeout":1})", 120},
      {R"({"timeout":true})", 120},  {R"({"timeout":"abc"})", 120},
      {R"({"timeout":" 30"})", 120}, {R"({})", 120},
      {R"({"timeout":30.9})", 30},   {R"({"timeout":"30"})", 30},
      {R"({"timeout":"+30"})", 30},  {R"({"timeout":5.5})", 5},
      {R"({"timeout":4.99})", 120},  {R"({"timeout":600.9})", 600},
      {R"({"timeout":1e300})", 120}, {R"({"timeout":"99999999999999999999"})", 120},
      {R"({"Timeout":30})", 120},    {R"([{"timeout":30}])", 120},
  };
  for (const auto& c : cases) {
    params p(c.params);
    EXPECT_EQ(remediationSeconds(p.root()), c.seconds) << c.params;
  }
}

TEST_F(Remediate, EnforcedRunsReportOutputExitAndMissingShell) {
  a.enforce = true;
  // 299 ASCII bytes and a two-byte character straddling the 300-byte cut.
  const std::string fill299 = "head -c 299 /dev/zero | tr '\\0' a; ";
  const std::string fill279 = "head -c 279 /dev/zero | tr '\\0' b; ";
  struct {
    std::string params;
    bool ok;
    std::string text;
  } cases[] = {
      {textMembers({{"shell", "sh"}, {"command", "echo one; echo two >&2; echo three"}}), true,
       "ok — one\ntwo\nthree"},
      {textMembers({{"command", "printf '\\n  \\n'"}}), true, "ok — "},
      {textMembers({{"command", "true"}}), true, "ok — "},
      {textMembers({{"command", "exit 1"}}), false, "falhou: exit status 1 — "},
      {textMembers({{"shell", "sh"}, {"command", "echo 'não encontrado' >&2; exit 3"}}), false,
       "falhou: exit status 3 — não encontrado"},
      {textMembers({{"command", "printf '  \\n'; " + fill299 + "printf '\\303\\251tail\\n'"}}),
       true, "ok — " + std::string(299, 'a') + "\xc3"},
      {textMembers({{"command", fill279 + "printf '\\303\\251tail'; exit 2"}}), false,
       "falhou: exit status 2 — " + std::string(279, 'b') + "\xc3"},
      {textMembers({{"command", "kill -9 $$"}}), false, "falhou: signal: killed — "},
      // Server text reaches the shell as one argument, untouched.
      {textMembers({{"shell", "sh"}, {"command", "printf '%s|' \"$0\" a\\ b"}}), true,
       "ok — sh|a b|"},
  };
  for (const auto& c : cases) {
    outcome o = go(c.params);
    EXPECT_EQ(o.ok, c.ok) << c.params;
    EXPECT_EQ(o.text, c.text) << c.params;
  }
}

TEST_F(Remediate, EnforcedPowershellAndCmdGetTheirFixedArguments) {
  a.enforce = true;
  toolOutput("powershell", "  Handles  NPM(K)\r\n");
  outcome o = go(textMembers({{"shell", "auto"}, {"command", " Get-Process | Stop-Process "}}));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "ok — Handles  NPM(K)");
  EXPECT_EQ(toolArgs("powershell"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                      "Get-Process | Stop-Process"}));

  toolExit("cmd", 1);
  toolStderr("cmd", "Acesso negado.\r\n");
  o = go(textMembers({{"shell", "cmd"}, {"command", "ipconfig /flushdns & del x"}}));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "falhou: exit status 1 — Acesso negado.");
  EXPECT_EQ(toolArgs("cmd"), (std::vector<std::string>{"/c", "ipconfig /flushdns & del x"}));
}

TEST_F(Remediate, MissingShellIsAFailureNamingIt) {
  a.enforce = true;
  setPath(tools.string());  // fake Windows tools only, no bash
  outcome o = go(R"({"command":"echo hi"})");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "falhou: exec: \"bash\": executable file not found in $PATH — ");
}

TEST_F(Remediate, DeadlineKillsTheWholeCommandAndReturnsSoonAfter) {
  a.enforce = true;
  // 199 bytes and a two-byte character across the 200-byte cut, then a
  // background child that inherits the output pipe and the shell itself
  // both sleeping far past the limit.
  std::string command =
      "head -c 199 /dev/zero | tr '\\0' z; printf '\\303\\251 depois'; sleep 30 & sleep 30";
  std::string json;
  {
    json::objectWriter w(json);
    w.str("command", command);
    w.str("timeout", "5");
    w.close();
  }
  auto start = std::chrono::steady_clock::now();
  outcome o = go(json);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "tempo esgotado (5s) — " + std::string(199, 'z') + "\xc3");
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 7.0);
}

TEST_F(Remediate, DeadlinePassedAfterTheShellEndedStillCountsAsTimedOut) {
  a.enforce = true;
  // The shell ends at once with status 0, but what it left running holds
  // the output open until the deadline.
  auto start = std::chrono::steady_clock::now();
  outcome o = go(R"({"shell":"sh","command":"echo cedo; sleep 30 &","timeout":5})");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "tempo esgotado (5s) — cedo");
  EXPECT_LT(took, 7.0);
}

}  // namespace
}  // namespace de::actions
