// The finished configuration of agent mode: what the file (or the single
// source the options describe) says, with the options and the defaults
// applied. Everything after this point reads the record as it is.
#pragma once

#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/diriver-edivu/options.h"

namespace de {

// Interval and state fill in what the record leaves at zero, insecure and
// enforce can only switch on, and the server loses its trailing '/'. Then
// every source gets its vendor default ("rustinel"; before anything forms a
// source key, so the key carries it too) and its compiled filter (a pattern
// that does not compile leaves the source unfiltered, and nothing is said).
config completeConfig(config cfg, const options& opts);

// The text without any trailing '/'.
std::string trimTrailingSlashes(std::string_view s);

}  // namespace de
