// Gathering the status: reads service.conf, agent.json, keys.json,
// state.json, contact.json and the log of a state folder, and the alert
// files the sources name, into a statusReport. It only reads: nothing in the
// folder is created, changed or locked, and a file missing, damaged, caught
// mid-write (a .tmp beside it, or only the .tmp), too large or not a regular
// file is named in the report's problems while the rest is still read.
#pragma once

#include <cstdint>
#include <string>

#include "agent/service-host/status_report.h"

namespace de::service {

// The agent's cycle when agent.json names none (its option default).
inline constexpr double kDefaultInterval = 5;
// The most read of agent.json, keys.json or contact.json.
inline constexpr int64_t kStatusSmallRead = int64_t(1) << 20;

struct statusInputs {
  std::string stateDir;
  int64_t now = 0;
  int64_t behindLimit = 0;
  bool serviceKnown = false;  // the service manager answered
  std::string serviceProblem;
  platform::serviceFacts service;
};

// Everything but the verdict.
statusReport gatherStatus(const statusInputs& in);

// contact.json's place in a data folder.
std::string contactPath(const std::string& dataDir);

}  // namespace de::service
