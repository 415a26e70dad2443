// The console's pages, each given the request's query text (or form body)
// and answering with a whole HTML page.
#pragma once

#include <string>
#include <string_view>

#include "tools/central/central.h"

namespace de::central {

webReply agentsPage(server& c, std::string_view query);
webReply alertsPage(server& c, std::string_view query);
// `problem`, when set, is shown above the approval form (status 400).
// `csrf` is the form token of the one asking; the forms carry it.
webReply commandsPage(server& c, std::string_view query, std::string_view problem,
                      std::string_view csrf);
// Checks the form token against `csrf`, queues the command (for one
// enrollment when the form names one) and sends the browser back to the
// commands page.
webReply approveCommand(server& c, std::string_view formBody, std::string_view csrf);
// One stored value shown whole: an alert line, a command's parameters or
// result, a source's health or an agent's facts.
webReply valuePage(server& c, std::string_view query);

// An HTML answer with the console's security headers; the nonce is the one
// the page's inline style and script carry.
webReply htmlPage(unsigned status, std::string body, std::string_view nonce = {});
webReply htmlMessage(unsigned status, std::string_view title, std::string_view text);

}  // namespace de::central
