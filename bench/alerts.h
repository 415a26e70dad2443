// Realistic ~400-byte JSON alert lines, as a sensor writes them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace de::bench {

inline std::vector<std::string> sampleAlerts(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "{\"timestamp\":\"2026-12-16T01:%02zu:%02zu.%03zu+0000\",\"rule\":{\"level\":%zu,"
             "\"description\":\"sshd: authentication failed for user <admin> & retry\","
             "\"id\":\"57%02zu\",\"firedtimes\":%zu,\"groups\":[\"syslog\",\"sshd\","
             "\"authentication_failed\"]},\"agent\":{\"id\":\"%03zu\",\"name\":\"ws-fin-%zu\","
             "\"ip\":\"10.20.%zu.%zu\"},\"data\":{\"srcip\":\"203.0.113.%zu\",\"srcport\":\"%zu\","
             "\"dstuser\":\"admin\"},\"location\":\"C:\\\\ProgramData\\\\sensor\\\\logs\"}",
             i % 60, (i / 60) % 60, i % 1000, i % 16, i % 100, i, i % 1000, i % 300, i % 250,
             i % 200, i % 250, 1024 + i % 60000);
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace de::bench
