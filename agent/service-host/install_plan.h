// What an installation writes into the state folder: the given properties
// merged with the files already there, worked out before anything is written.
//
// A property that was not given (an empty value) changes nothing; one that
// was given always takes effect or fails the installation, never goes
// unnoticed:
//   - RELAY=1 makes the machine a site relay, RELAY=0 an agent; without RELAY
//     it stays what service.conf says (an agent when there is none).
//   - An agent with an agent.json to keep gets the given settings written into
//     it, every other member left as it is. TOKEN, ALERTPATH, VENDOR and START
//     belong to a source, so they need a file with exactly one source (none
//     for TOKEN and ALERTPATH together, which then make one).
//   - An agent without one (a first installation) needs SERVER, TOKEN and
//     ALERTPATH, and gets a new agent.json of one source.
//   - A site relay keeps its service.conf's settings but those given; an
//     agent made a relay without SERVER forwards to the server its agent.json
//     names. An agent's own settings given to a relay, and LISTEN given to an
//     agent, are refused.
// Nothing given at all keeps both files as they are (an upgrade or a repair).
// Messages name properties, never the token; a server URL in them has its
// password masked.
#pragma once

#include <optional>
#include <string>

#include "agent/common/error.h"
#include "agent/service-host/host_settings.h"
#include "agent/service-host/install_settings.h"

namespace de::service {

// The state folder's files as the installation found them.
struct keptFiles {
  std::optional<std::string> config;  // agent.json's text; none: not there
  std::optional<hostSettings> host;   // service.conf, read; none: not there
  std::string hostError;              // service.conf there but unreadable: why
};

// What to write; a file left out stays as it is.
struct installPlan {
  std::optional<std::string> config;  // agent.json
  std::optional<std::string> host;    // service.conf
  std::string note;                   // the line for the installation's log
};

error planInstall(const installProperties& props, const keptFiles& kept, installPlan& out);

}  // namespace de::service
