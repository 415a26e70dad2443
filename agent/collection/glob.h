// File-name globbing for the alert sources' path patterns.
//
// `*` matches any run of characters within one path element, `?` one
// character, `[...]` one character of a class (ranges a-z, negation by a
// leading '^'); no wildcard matches a path separator, and the backslash is
// never an escape. Matching is case-sensitive everywhere. The folders before
// the first element with a wildcard are taken as they are; every element from
// there on is compared with the names its folder lists. Folders that cannot be
// listed add nothing. A malformed pattern (an unclosed class, an empty class,
// a range with a missing end) yields nothing at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace de::collection {

// True when the pattern holds a wildcard character (`*`, `?` or `[`).
bool hasWildcard(std::string_view pattern);

// True when every class in the pattern is well formed.
bool validGlob(std::string_view pattern);

// Matches one path element against an element pattern. False for a
// malformed pattern and for a name that holds a separator.
bool matchElement(std::string_view pattern, std::string_view name);

// The existing paths the pattern names, each as its folder joined with the
// matching name. A pattern without wildcards yields itself when it exists.
// The order of the result is unspecified; callers sort when order matters.
std::vector<std::string> expandGlob(std::string_view pattern);

}  // namespace de::collection
