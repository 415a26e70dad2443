// The command round's endpoints: handing approved commands to an agent,
// storing the outcomes it reports, and the loopback-only admin door that
// queues commands.
#pragma once

#include <string_view>

#include "tools/central/auth.h"
#include "tools/central/central.h"
#include "tools/central/store.h"

namespace de::central {

outgoing handlePoll(store& db, credentials& creds, const incoming& in, std::string_view path);
outgoing handleReport(store& db, credentials& creds, const incoming& in, std::string_view path);
outgoing handleAdminCommands(store& db, const incoming& in);

}  // namespace de::central
