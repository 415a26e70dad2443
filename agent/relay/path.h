// Request paths at the relay's door: percent-decoding, the canonical form the
// router insists on, the table of agent endpoints that may pass, and the
// escaping used when a canonical path is sent back in a redirect.
// Pure functions on text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace de::relay {

// Decodes %XX escapes into out. False when an escape is malformed ("%", "%4",
// "%zz"), which makes the request unparseable.
bool decodePath(std::string_view escaped, std::string& out);

// True when a server behind the relay could read the path otherwise than the
// relay does: an escaped ".", "/", "\\" or "%" in the path as received
// (resolved or decoded once more by a server, it would climb out of the
// agent endpoints), or, in the decoded path, a backslash (a separator to some
// servers), a ";" (path parameters), a control byte (C0, DEL or C1), or bytes
// that are not valid UTF-8 (overlong forms such as C0 AE for "." included).
// The agents send none of these; such a path is neither forwarded nor
// redirected.
bool ambiguousPath(std::string_view raw, std::string_view decoded);

// True when the path is already canonical: rooted, no repeated slashes, no
// "." or ".." elements. Most requests are, so this is checked without
// allocating before anything is rebuilt.
bool isCanonicalPath(std::string_view path);

// The canonical form: "/" in front, repeated slashes collapsed, "." and ".."
// resolved (".." never climbs above the root), a trailing slash kept.
std::string canonicalPath(std::string_view path);

// Escapes a decoded path for a Location header: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string escapePath(std::string_view path);

// True when the decoded path names an agent endpoint the relay forwards:
// "/api/ingest" and "/health" exactly, anything under "/api/agent/" or
// "/agent/". Byte for byte, so letter case matters.
bool allowedPath(std::string_view path);

}  // namespace de::relay
