// The installer's action data as the package hands it over: every name once,
// in the package's order, empty when the property was not given.
#pragma once

#include <map>
#include <string>

namespace de::testing {

inline constexpr const char* kDataNames[] = {"state", "server",  "token",    "path",  "vendor",
                                             "start", "enforce", "insecure", "relay", "listen"};

// given holds lines of name=value for the properties that were given.
inline std::string installData(const std::string& state, const std::string& given) {
  std::map<std::string, std::string> values{{"state", state}};
  size_t start = 0;
  while (start < given.size()) {
    size_t nl = given.find('\n', start);
    if (nl == std::string::npos) nl = given.size();
    std::string line = given.substr(start, nl - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl + 1;
  }
  std::string data;
  for (const char* name : kDataNames) {
    if (!data.empty()) data += '\n';
    data += std::string(name) + "=" + values[name];
  }
  return data;
}

}  // namespace de::testing
