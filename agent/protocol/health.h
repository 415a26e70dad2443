// The health object an upload carries at most once a minute per source: the
// source's matched files, unread backlog, newest change, last data and last
// read error, and the agent's start time and cycle interval.
#pragma once

#include <optional>
#include <string>

#include "agent/runtime/agent.h"

namespace de {

// The encoded health object for the source, or nothing when one was built for
// the same source key less than 60 seconds before `now` (whole Unix seconds).
// The slot is taken (hsent updated) before the object is built, so it is used
// up whatever becomes of the upload that asked.
std::optional<std::string> health(agent& a, const sourceCfg& src, double now);
// The same at the current time.
std::optional<std::string> health(agent& a, const sourceCfg& src);

}  // namespace de
