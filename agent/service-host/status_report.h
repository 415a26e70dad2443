// What `diriver-edivu-service.exe status` finds on the machine: the service,
// the host's log, the configuration and the state folder, gathered into one
// record that the text and JSON forms print and the verdict judges. Nothing
// in it is a secret: a token appears as its last six characters at most, and
// a key as its id, agent id and expiry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/service_query.h"

namespace de::service {

// A moment from the log or a file, with what was said then.
struct logEvent {
  int64_t at = 0;  // Unix seconds; 0 when there was none
  std::string text;
};

// One alert file of a source: the glob's match now, or a file state.json
// still lists.
struct fileStatus {
  std::string path;
  bool listed = false;   // state.json holds its offset
  bool present = false;  // the file is there now
  int64_t offset = 0;    // bytes delivered
  int64_t size = 0;      // bytes now
  int64_t unsent = 0;    // bytes still to send
  int64_t changed = 0;   // last change, Unix seconds
  logEvent upload;       // the latest "[+] <vendor>: N alerta(s) de <name>"; text is N
};

struct sourceStatus {
  std::string vendor;
  std::string glob;
  std::string tokenTail;  // the token's last six characters
  std::string tokenId;
  std::string key;  // the source key, as state.json and contact.json name it
  std::vector<fileStatus> files;
  logEvent lastOk;      // contact.json: the source's last exchange answered 2xx
  logEvent lastFailed;  // contact.json: its last failed exchange and why
  // contact.json: whether the latest of the two is the failure (absent in a
  // file without the flag; the stamps are whole seconds and may be equal).
  std::optional<bool> latestFailed;
  bool failing = false;  // the verdict's reading of the above
};

struct enrollment {
  std::string tokenId;
  std::string tokenTail;
  bool enrolled = false;
  std::string keyId;
  std::string agentId;
  int64_t expires = 0;  // Unix seconds
};

// contact.json as the agent last wrote it.
struct contactFacts {
  bool present = false;
  std::string problem;  // why it was not read ("" when it was, or is absent)
  int64_t written = 0;
  int64_t started = 0;
  int64_t ok = 0;
  int64_t failed = 0;
  std::string error;
  std::optional<bool> latestFailed;  // the latest exchange failed (see sourceStatus)
  double interval = 0;
  int64_t pid = 0;
};

// What the host's lines and the agent's lines in the log say.
struct logFacts {
  int64_t restartsLastHour = 0;    // the host's announced restarts within the hour
  int64_t restartsSinceStart = 0;  // those of them since the service last started
  logEvent lastExit;               // the agent's last end, or a start that failed
  logEvent lastStart;              // "agente iniciado"
  logEvent hostStarted;            // "[+] serviço: iniciado"
  logEvent hostStopped;            // "[i] serviço: parado"
  bool hostLineSeen = false;       // a host line was found (the newest decides the next field)
  bool waitingToRestart = false;   // the last host line is an end with a new start to come
  logEvent lastFailure;            // the latest failed upload, refused key or enrollment
  logEvent lastUnavailable;        // relay: the latest "central indisponível"
  // "vendor|file name" -> the latest upload from that file (text: the count)
  std::map<std::string, logEvent> uploads;
  std::vector<std::string> problems;  // files that could not be read
};

struct statusReport {
  int64_t now = 0;
  std::string stateDir;  // the host's folder (service.conf, agent.json, logs)
  std::string dataDir;   // where state.json, keys.json and contact.json are

  bool serviceKnown = false;  // the service manager answered
  std::string serviceProblem;
  platform::serviceFacts service;

  bool relay = false;
  std::string mode;  // "agent" or "relay"
  std::string server;
  double interval = 0;                // the agent's cycle in seconds
  std::vector<std::string> problems;  // files missing or damaged, in the order found

  logFacts log;
  contactFacts contact;
  std::vector<enrollment> enrollments;
  std::vector<sourceStatus> sources;
  int64_t unsentTotal = 0;
  int64_t behindLimit = 0;

  int verdict = 0;  // the exit status
  std::string verdictText;
};

}  // namespace de::service
