// The console's pages, each given the request's query text (or form body)
// and answering with a whole HTML page read from the console's queries.
#pragma once

#include <string_view>

#include "tools/central/console/console_store.h"
#include "tools/central/store.h"
#include "tools/central/web_reply.h"

namespace de::central {

webReply agentsPage(consoleQueries& q, std::string_view query);
webReply alertsPage(consoleQueries& q, std::string_view query);
// `problem`, when set, is shown above the approval form (status 400).
// `csrf` is the form token of the one asking; the forms carry it.
webReply commandsPage(consoleQueries& q, std::string_view query, std::string_view problem,
                      std::string_view csrf);
// Checks the form token against `csrf`, queues the command in db (for one
// enrollment when the form names one) and sends the browser back to the
// commands page.
webReply approveCommand(consoleQueries& q, store& db, std::string_view formBody,
                        std::string_view csrf);
// One stored value shown whole: an alert line, a command's parameters or
// result, a source's health or an agent's facts.
webReply valuePage(consoleQueries& q, std::string_view query);

}  // namespace de::central
