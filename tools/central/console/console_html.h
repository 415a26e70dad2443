// Building the console's pages: escaping for HTML text and attributes, form
// and query decoding, the shared page frame with its style and script, the
// display of times and sizes, and the answer every page goes out in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tools/central/web_reply.h"

namespace de::central {

// Appends s with & < > " ' replaced by entities: safe inside element text and
// inside a quoted attribute value.
void appendEscaped(std::string& out, std::string_view s);

// Percent-encodes everything but unreserved characters, for a query value.
std::string urlEncoded(std::string_view s);

// Decodes application/x-www-form-urlencoded text (a form body or a query
// string). A name given twice keeps its first value.
std::map<std::string, std::string, std::less<>> decodeForm(std::string_view text);

// "2024-03-05 14:07:09" in UTC, or "-" for 0 and for values no clock shows.
std::string timeText(double unixSeconds);

// The page frame: the head with the style (allowed by the per-response
// nonce), the navigation with `active` marked, then the caller's body.
std::string pageStart(std::string_view title, std::string_view active, std::string_view nonce);
// Closes the page, with the console's script when withScript is set.
std::string pageEnd(std::string_view nonce, bool withScript);

// An HTML answer with the console's security headers; the nonce is the one
// the page's inline style and script carry.
webReply htmlPage(unsigned status, std::string body, std::string_view nonce = {});
// A page with a title and one line of text; the title is the log's note.
webReply htmlMessage(unsigned status, std::string_view title, std::string_view text);
// A 303 to `to`, with the same security headers as a page.
webReply redirect(std::string_view to);

}  // namespace de::central
