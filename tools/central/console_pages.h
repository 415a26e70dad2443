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
webReply commandsPage(server& c, std::string_view query, std::string_view problem);
// Checks the form token, queues the command and sends the browser back to
// the commands page.
webReply approveCommand(server& c, std::string_view formBody);

// An HTML answer with the console's security headers; the nonce is the one
// the page's inline style and script carry.
webReply htmlPage(unsigned status, std::string body, std::string_view nonce = {});
webReply htmlMessage(unsigned status, std::string_view title, std::string_view text);

}  // namespace de::central
