// Command-line options of nydo-central. Both "--name value" and
// "--name=value" are accepted; --token may be repeated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/central/enroll_limit.h"
#include "tools/central/signature.h"

namespace de::central {

struct centralOptions {
  std::string listen = "127.0.0.1:8080";  // host:port, [v6]:port or :port
  std::string db = "central.db";
  std::vector<std::string> tokens;   // accepted installation tokens
  std::string tokenFile;             // more tokens, one a line
  bool noEnroll = false;             // answer 404 to enrollment; bearer uploads
  int64_t keyTTL = 30 * 86400;       // seconds a key is valid
  int64_t rotateGrace = 300;         // seconds a rotated-out key still works
  int64_t window = 300;              // accepted X-Nydo-Ts distance from now
  size_t keyNonces = kNoncesPerKey;  // most nonces one key may have in the window
  size_t nonces = kNonceCapacity;    // most nonces held in the window, all keys together
  size_t maxConnections = 16384;     // connections served at once, per listener
  std::string queueDir;              // watched folder of command files
  bool countOnly = false;            // count ingested lines, store nothing
  std::string base;                  // path prefix the server is mounted under
  std::string readyFile;             // gets the bound port once listening
  std::string masterKey;             // master key file; default: db + ".key"
  std::string tlsCert, tlsKey;       // PEM files; both set turns TLS on
  std::string console;               // web console address; empty: no console
  std::string consoleToken;          // the console's admin token
  std::string consoleTokenFile;      // or a file holding it

  // Enrollments taken per installation token and per peer network.
  enrollRate tokenEnrollments = kTokenEnrollRate;
  enrollRate peerEnrollments = kPeerEnrollRate;
};

enum class parseResult { run, help, fail };

// Fills opts; on failure err says why.
parseResult parseOptions(int argc, char** argv, centralOptions& opts, std::string& err);

std::string usageText();

}  // namespace de::central
