#include "tools/central/options.h"

#include <charconv>
#include <string_view>

namespace de::central {

namespace {

bool parseSeconds(std::string_view s, int64_t min, int64_t& out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < min) return false;
  out = v;
  return true;
}

// "N/H": a burst and an hourly refill, or "0" for no limit.
bool parseRate(std::string_view s, enrollRate& out) {
  int64_t burst = 0, perHour = 0;
  if (s == "0") {
    out = {0, 0};
    return true;
  }
  auto slash = s.find('/');
  if (slash == std::string_view::npos || !parseSeconds(s.substr(0, slash), 1, burst) ||
      !parseSeconds(s.substr(slash + 1), 0, perHour))
    return false;
  out = {burst, perHour};
  return true;
}

// "/x/y/" -> "/x/y"; "" and "/" -> "".
std::string cleanBase(std::string_view b) {
  std::string s(b);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (!s.empty() && s.front() != '/') s.insert(s.begin(), '/');
  return s;
}

// The console stays on this host unless an address says otherwise.
std::string consoleAddress(std::string_view a) {
  if (!a.empty() && a.find(':') == std::string_view::npos) return "127.0.0.1:" + std::string(a);
  return std::string(a);
}

}  // namespace

std::string usageText() {
  return "usage: nydo-central [options]\n"
         "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8080; port 0 picks one)\n"
         "  --db PATH            SQLite database (default central.db)\n"
         "  --token TOKEN        accepted installation token (repeatable)\n"
         "  --token-file PATH    accepted installation tokens, one a line\n"
         "  --no-enroll          answer 404 to enrollment; accept bearer-token uploads\n"
         "  --key-ttl SECONDS    key lifetime (default 2592000, 30 days)\n"
         "  --rotate-grace SECS  how long a rotated-out key keeps working (default 300)\n"
         "  --window SECONDS     accepted clock distance of X-Nydo-Ts (default 300)\n"
         "  --key-nonces N       most requests one key may sign within the window (default 65536)\n"
         "  --nonces N           most nonces remembered, all keys together (default 4194304)\n"
         "  --max-connections N  connections served at once, per listener (default 16384)\n"
         "  --enroll-limit N/H   enrollments per installation token: N at once, H more an\n"
         "                       hour (default 10000/60000; 0 turns the limit off)\n"
         "  --enroll-peer-limit N/H\n"
         "                       the same per peer address (an IPv6 one by its /64;\n"
         "                       default 1000/12000; 0 turns the limit off)\n"
         "  --queue-dir PATH     folder watched for command files (*.json)\n"
         "  --count-only         count ingested lines without storing them\n"
         "  --base /PREFIX       path prefix the server is mounted under\n"
         "  --ready-file PATH    write the bound port here once listening\n"
         "  --master-key PATH    master key file (default: the database path + .key)\n"
         "  --tls-cert PATH      PEM certificate chain; with --tls-key serves HTTPS\n"
         "  --tls-key PATH       PEM private key\n"
         "  --console ADDR       serve the web console at HOST:PORT (a bare PORT: 127.0.0.1)\n"
         "  --console-token TOK  the console's admin token, also asked for on /admin/\n"
         "  --console-token-file PATH\n"
         "                       a file holding the console's admin token\n"
         "  --help               this text\n";
}

parseResult parseOptions(int argc, char** argv, centralOptions& o, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg, inlineValue;
    bool hasInline = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
      hasInline = true;
    }
    auto flag = [&](bool& field) {
      if (hasInline) {
        err = std::string(name) + " takes no value";
        return false;
      }
      field = true;
      return true;
    };
    std::string value;
    auto need = [&]() {
      if (hasInline) {
        value = std::string(inlineValue);
        return true;
      }
      if (i + 1 >= argc) {
        err = std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto seconds = [&](int64_t& field, int64_t min) {
      if (!need()) return false;
      if (!parseSeconds(value, min, field)) {
        err =
            std::string(name) + " needs a whole number of seconds, at least " + std::to_string(min);
        return false;
      }
      return true;
    };
    auto count = [&](size_t& field) {
      int64_t v = 0;
      if (!need()) return false;
      if (!parseSeconds(value, 1, v)) {
        err = std::string(name) + " needs a whole number, at least 1";
        return false;
      }
      field = static_cast<size_t>(v);
      return true;
    };
    auto rate = [&](enrollRate& field) {
      if (!need()) return false;
      if (!parseRate(value, field)) {
        err = std::string(name) +
              " needs N/H (N enrollments at once, at least 1, and H more an hour) or 0";
        return false;
      }
      return true;
    };
    bool ok = true;
    if (name == "--help" || name == "-h") return parseResult::help;
    if (name == "--listen")
      ok = need() && (o.listen = value, true);
    else if (name == "--db")
      ok = need() && (o.db = value, true);
    else if (name == "--token") {
      ok = need();
      if (ok && value.empty()) {
        err = "--token needs a non-empty token";
        ok = false;
      }
      if (ok) o.tokens.push_back(value);
    } else if (name == "--token-file")
      ok = need() && (o.tokenFile = value, true);
    else if (name == "--no-enroll")
      ok = flag(o.noEnroll);
    else if (name == "--key-ttl")
      ok = seconds(o.keyTTL, 1);
    else if (name == "--rotate-grace")
      ok = seconds(o.rotateGrace, 0);
    else if (name == "--window")
      ok = seconds(o.window, 1);
    else if (name == "--key-nonces")
      ok = count(o.keyNonces);
    else if (name == "--nonces")
      ok = count(o.nonces);
    else if (name == "--max-connections")
      ok = count(o.maxConnections);
    else if (name == "--enroll-limit")
      ok = rate(o.tokenEnrollments);
    else if (name == "--enroll-peer-limit")
      ok = rate(o.peerEnrollments);
    else if (name == "--queue-dir")
      ok = need() && (o.queueDir = value, true);
    else if (name == "--count-only")
      ok = flag(o.countOnly);
    else if (name == "--base")
      ok = need() && (o.base = cleanBase(value), true);
    else if (name == "--ready-file")
      ok = need() && (o.readyFile = value, true);
    else if (name == "--master-key")
      ok = need() && (o.masterKey = value, true);
    else if (name == "--tls-cert")
      ok = need() && (o.tlsCert = value, true);
    else if (name == "--tls-key")
      ok = need() && (o.tlsKey = value, true);
    else if (name == "--console")
      ok = need() && (o.console = consoleAddress(value), true);
    else if (name == "--console-token")
      ok = need() && (o.consoleToken = value, true);
    else if (name == "--console-token-file")
      ok = need() && (o.consoleTokenFile = value, true);
    else {
      err = "unknown option " + std::string(arg);
      ok = false;
    }
    if (!ok) return parseResult::fail;
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    err = "--tls-cert and --tls-key go together";
    return parseResult::fail;
  }
  if (!o.console.empty() && o.consoleToken.empty() == o.consoleTokenFile.empty()) {
    err = "--console needs one of --console-token and --console-token-file";
    return parseResult::fail;
  }
  if (o.console.empty() && !(o.consoleToken.empty() && o.consoleTokenFile.empty())) {
    err = "--console-token and --console-token-file go with --console";
    return parseResult::fail;
  }
  if (o.masterKey.empty()) o.masterKey = o.db + ".key";
  return parseResult::run;
}

}  // namespace de::central
