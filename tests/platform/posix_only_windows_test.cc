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
    {"http: client; protocol: sign, enroll, ingest, health; actions: commands",
     "the stand-in servers are built on POSIX sockets, signals and mkdtemp"},
    {"collection: tail, rotation (its habits run under Wine in rotation_windows_test.cc, "
     "delivering to the test); the central and e2e programs",
     "they start the reference central server, a Linux program, with fork/exec, or serve "
     "through POSIX sockets; the Wine end-to-end run talks to the real server instead"},
    {"collection: glob; runtime: persist (their Windows forms are glob_windows_test.cc and "
     "persist_windows_test.cc)",
     "the fixtures make folders with mkdtemp and check POSIX permission bits with stat"},
    {"machine (Windows form: identity_windows_test.cc); actions: containment, remediate, params",
     "the fake reg, taskkill, netsh and shells are sh scripts put first on PATH with setenv"},
    {"diriver-edivu: program, startup, config_file (the ProgramData default has its Windows "
     "form in state_dir_windows_test.cc)",
     "they start the program with fork/exec and use mkdtemp and setenv"},
    {"platform: process (POSIX form)",
     "sh, process groups and signals; the Windows form is tested in platform_windows_test.cc"},
};

class PosixOnly : public ::testing::TestWithParam<left> {};

TEST_P(PosixOnly, NotBuiltForWindows) {
  GTEST_SKIP() << GetParam().files << ": " << GetParam().reason;
}

INSTANTIATE_TEST_SUITE_P(LeftOut, PosixOnly, ::testing::ValuesIn(kLeftOut));

}  // namespace
