#include "agent/diriver-edivu/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "diriver-edivu/listing.h"

namespace de {
namespace {

const std::string kState = "C:\\ProgramData\\DiviDAZ";

void expectSame(const options& got, const options& want, const std::string& what) {
  EXPECT_EQ(got.config, want.config) << what;
  EXPECT_EQ(got.server, want.server) << what;
  EXPECT_EQ(got.token, want.token) << what;
  EXPECT_EQ(got.vendor, want.vendor) << what;
  EXPECT_EQ(got.path, want.path) << what;
  EXPECT_EQ(got.start, want.start) << what;
  EXPECT_EQ(got.interval, want.interval) << what;
  EXPECT_EQ(got.state, want.state) << what;
  EXPECT_EQ(got.insecure, want.insecure) << what;
  EXPECT_EQ(got.enforce, want.enforce) << what;
  EXPECT_EQ(got.once, want.once) << what;
  EXPECT_EQ(got.relay, want.relay) << what;
  EXPECT_EQ(got.listen, want.listen) << what;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

parsedOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "diriver-edivu");
  return parseOptions(args, kState);
}

TEST(Options, AcceptedCommandLines) {
  struct testCase {
    std::vector<std::string> args;
    std::function<void(options&)> want;  // changes from the defaults
  };
  const testCase cases[] = {
      {{}, [](options&) {}},
      {{"-server=a", "--token", "b", "--path=c", "-vendor", "wazuh", "--start=end"},
       [](options& o) {
         o.server = "a";
         o.token = "b";
         o.path = "c";
         o.vendor = "wazuh";
         o.start = "end";
       }},
      // A value is taken from the next argument even when it looks like an option.
      {{"-server", "-token", "--path", "--"},
       [](options& o) {
         o.server = "-token";
         o.path = "--";
       }},
      {{"-server=a=b", "-listen=", "-vendor="},
       [](options& o) {
         o.server = "a=b";
         o.listen = "";
         o.vendor = "";
       }},
      {{"-once", "--enforce", "-insecure=true", "--relay=0"},
       [](options& o) {
         o.once = true;
         o.enforce = true;
         o.insecure = true;
       }},
      // A flag never takes the next argument: "false" ends the options here.
      {{"-once", "false", "-server", "x"}, [](options& o) { o.once = true; }},
      {{"-once", "--", "-enforce"}, [](options& o) { o.once = true; }},
      {{"-", "-once"}, [](options&) {}},
      {{"word", "-once"}, [](options&) {}},
      {{"-enforce", "word", "-once", "-bogus"}, [](options& o) { o.enforce = true; }},
      // The last value counts, for every kind.
      {{"-interval", "1", "--interval=2.5", "-server=a", "-server", "b", "-once", "-once=f"},
       [](options& o) {
         o.interval = 2.5;
         o.server = "b";
       }},
      {{"-interval", "-3"}, [](options& o) { o.interval = -3; }},
      {{"--interval=1e1", "-state", "D:\\x", "-config", "c.json"},
       [](options& o) {
         o.interval = 10;
         o.state = "D:\\x";
         o.config = "c.json";
       }},
      {{"-interval=0"}, [](options& o) { o.interval = 0; }},
  };
  for (const auto& c : cases) {
    parsedOptions got = parse(c.args);
    EXPECT_FALSE(got.stop) << joined(c.args) << " " << got.stderrText;
    EXPECT_EQ(got.stderrText, "") << joined(c.args);
    options want;
    want.state = kState;
    c.want(want);
    expectSame(got.opts, want, joined(c.args));
  }
}

TEST(Options, RejectedCommandLinesNameTheFault) {
  struct testCase {
    std::vector<std::string> args;
    std::string line;
  };
  const testCase cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Server=x"}, "flag provided but not defined: -Server"},
      {{"-once", "-x", "-h"}, "flag provided but not defined: -x"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-once", "--interval"}, "flag needs an argument: -interval"},
      {{"-interval=abc"}, "invalid value \"abc\" for flag -interval: parse error"},
      {{"-interval", ""}, "invalid value \"\" for flag -interval: parse error"},
      {{"-interval", "5s"}, "invalid value \"5s\" for flag -interval: parse error"},
      {{"--interval", "1e999"}, "invalid value \"1e999\" for flag -interval: value out of range"},
      {{"--interval", "1e400x"}, "invalid value \"1e400x\" for flag -interval: parse error"},
      {{"-interval=\x01\"\xc3\xa9\\"},
       "invalid value \"\\x01\\\"\xc3\xa9\\\\\" for flag -interval: parse error"},
      {{"-once=yes"}, "invalid boolean value \"yes\" for -once: parse error"},
      {{"--relay="}, "invalid boolean value \"\" for -relay: parse error"},
      {{"-enforce=tRUE"}, "invalid boolean value \"tRUE\" for -enforce: parse error"},
      {{"---once"}, "bad flag syntax: ---once"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
  };
  const std::string listing = optionListing("diriver-edivu", kState);
  for (const auto& c : cases) {
    parsedOptions got = parse(c.args);
    EXPECT_TRUE(got.stop) << joined(c.args);
    EXPECT_EQ(got.status, 2) << joined(c.args);
    EXPECT_EQ(got.stderrText, c.line + "\n" + listing) << joined(c.args);
  }
}

TEST(Options, HelpPrintsTheListingAndSucceeds) {
  const std::string listing = optionListing("diriver-edivu", kState);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-once", "-h", "-bogus"}}) {
    parsedOptions got = parse(args);
    EXPECT_TRUE(got.stop) << joined(args);
    EXPECT_EQ(got.status, 0) << joined(args);
    EXPECT_EQ(got.stderrText, listing) << joined(args);
  }
}

TEST(Options, ListingShowsEveryOptionSortedWithItsDefault) {
  EXPECT_EQ(optionListing("./bin/diriver-edivu", kState),
            test::expectedListing("./bin/diriver-edivu", "\"C:\\\\ProgramData\\\\DiviDAZ\""));
}

TEST(Options, ListingQuotesTheStateDefaultAndOmitsAnEmptyOne) {
  std::string quoted = optionListing("x", "/a \"b\"\\c");
  EXPECT_NE(quoted.find("blocklist) (default \"/a \\\"b\\\"\\\\c\")\n"), std::string::npos)
      << quoted;
  std::string empty = optionListing("x", "");
  EXPECT_NE(empty.find("blocklist)\n"), std::string::npos) << empty;
}

TEST(Options, NumberForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct testCase {
    const char* text;
    double want;
  };
  const testCase good[] = {
      {"5", 5},
      {"-3", -3},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"1.", 1},
      {"007", 7},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"2.5e+1", 25},
      {"1_000", 1000},
      {"1_2.5_0e1_0", 12.5e10},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"0x_1p0", 1},
      {"0x1_0p0", 16},
      {"inf", inf},
      {"+Inf", inf},
      {"-Infinity", -inf},
      {"INFINITY", inf},
      {"1e-400", 0},
      {"0e99999", 0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : good) {
    double v = -1;
    error err = parseNumber(c.text, v);
    EXPECT_TRUE(err.ok()) << c.text << ": " << err.message;
    EXPECT_EQ(v, c.want) << c.text;
  }
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    double v = 0;
    EXPECT_TRUE(parseNumber(nan, v).ok()) << nan;
    EXPECT_TRUE(std::isnan(v)) << nan;
  }

  for (const char* bad :
       {"",     " 5",     "5 ",   "abc",  "1e",    "1e+",      "e5",   ".",      "-",     "+",
        "--1",  "0x1",    "0x",   "0xp1", "0x1.8", "1_",       "_1",   "1__0",   "1_.5",  "1._5",
        "-_1",  "1e_1",   "+nan", "-nan", "infin", "infx",     "nanx", "1.2.3",  "0b101", "1,5",
        "0o17", "nan(1)", "1e5x", "1p5",  "0x1e5", "\xd9\xa1", "1\n",  "1e400x", "1e999x"}) {
    double v = 0;
    error err = parseNumber(bad, v);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_EQ(err.message, "parse error") << bad;
  }
  // Beyond the largest double: a well-formed number only.
  for (const char* big : {"1e309", "-1e309", "1.8e308", "0x1p1024", "1e100000"}) {
    double v = 0;
    error err = parseNumber(big, v);
    EXPECT_FALSE(err.ok()) << big;
    EXPECT_EQ(err.message, "value out of range") << big;
  }
}

TEST(Options, FlagWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_TRUE(parseFlag(t, v).ok()) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parseFlag(f, v).ok()) << f;
    EXPECT_FALSE(v) << f;
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "on", "2", " true", "true "}) {
    bool v = false;
    error err = parseFlag(bad, v);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_EQ(err.message, "parse error") << bad;
  }
}

}  // namespace
}  // namespace de
