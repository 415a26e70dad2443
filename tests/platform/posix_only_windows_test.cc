// Test files of the Linux suite that the Windows suite does not build, each
// with the reason, so that a run under Wine says what it left out rather than
// passing over it in silence. The program itself is exercised under Wine end
// to end by scripts/test-windows-e2e.sh.

#include <gtest/gtest.h>

namespace {

struct left {
  const char* files;
  const char* reason;
};

const left kLeftOut[] = {
    {"relay: framing, failure, routing, streaming, tls",
     "the relay harness starts the program with posix_spawn and serves and dials through "
     "POSIX sockets and poll"},
    {"protocol: http_client, sign, enroll, ingest, health; actions: commands",
     "the stand-in servers are built on POSIX sockets, fork and signals"},
    {"collection: tail, glob, central; runtime: persist; identity",
     "the fixtures make folders with mkdtemp/chmod and fake tools as sh scripts on PATH"},
    {"actions: containment, remediate, params",
     "the fake taskkill, netsh and shells are sh scripts put first on PATH with setenv"},
    {"diriver-edivu: program, startup, config_file",
     "they start the program as a child with fork/exec and use mkdtemp and setenv"},
    {"central, e2e",
     "the reference central server is a Linux program; the Wine end-to-end run talks to it"},
    {"platform: process (POSIX form)",
     "sh, process groups and signals; the Windows form is tested in platform_windows_test.cc"},
};

class PosixOnly : public ::testing::TestWithParam<left> {};

TEST_P(PosixOnly, NotBuiltForWindows) {
  GTEST_SKIP() << GetParam().files << ": " << GetParam().reason;
}

INSTANTIATE_TEST_SUITE_P(LeftOut, PosixOnly, ::testing::ValuesIn(kLeftOut));

}  // namespace
