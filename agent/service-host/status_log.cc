#include "agent/service-host/status_log.h"

#include <ctime>

#include "agent/common/text.h"
#include "agent/platform/platform.h"
#include "agent/service-host/log_file.h"

namespace de::service {
namespace {

constexpr size_t kStampLength = 20;  // "YYYY-MM-DD HH:MM:SS "

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Keeps the event unless a newer one (from a newer file) is already there.
void keepOlder(logEvent& into, const logEvent& from) {
  if (into.at == 0 && from.at != 0) into = from;
}

// "[+] <vendor>: N alerta(s) de <name>": fills the key "vendor|name" and N.
bool uploadLine(std::string_view msg, std::string& key, std::string& count) {
  if (!startsWith(msg, "[+] ")) return false;
  msg.remove_prefix(4);
  size_t colon = msg.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view vendor = msg.substr(0, colon);
  std::string_view rest = msg.substr(colon + 2);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
  constexpr std::string_view kMiddle = " alerta(s) de ";
  // More digits than an int64 holds is not the agent's line.
  if (n == 0 || n > 18 || rest.substr(n, kMiddle.size()) != kMiddle) return false;
  key = std::string(vendor) + "|" + std::string(rest.substr(n + kMiddle.size()));
  count = std::string(rest.substr(0, n));
  return true;
}

bool failureLine(std::string_view msg) {
  return startsWith(msg, "[!] envio falhou") || startsWith(msg, "[!] chave recusada") ||
         startsWith(msg, "[!] registro ");
}

}  // namespace

int64_t lineTime(std::string_view line) {
  if (line.size() < kStampLength) return 0;
  if (line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' || line[16] != ':' ||
      line[19] != ' ') {
    return 0;
  }
  int year, month, day, hour, minute, second;
  if (!digits(line, 0, 4, year) || !digits(line, 5, 2, month) || !digits(line, 8, 2, day) ||
      !digits(line, 11, 2, hour) || !digits(line, 14, 2, minute) || !digits(line, 17, 2, second)) {
    return 0;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the log writes local time; let the system say whether DST held
  time_t t = mktime(&tm);
  return t == time_t(-1) || t <= 0 ? 0 : int64_t(t);
}

void scanLogText(std::string_view text, int64_t now, logFacts& facts) {
  logFacts own;
  std::string key, count;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int64_t at = lineTime(line);
    if (at == 0) continue;
    std::string_view msg = line.substr(kStampLength);
    if (startsWith(msg, "[+] serviço: iniciado")) {
      own.hostStarted = {at, std::string(msg)};
      // A new start of the service (the administrator's, or an upgrade's)
      // begins a new count: restarts before it were a run that is over.
      own.restartsSinceStart = 0;
      own.hostLineSeen = true;
      own.waitingToRestart = false;
    } else if (startsWith(msg, "[+] serviço: agente iniciado")) {
      own.lastStart = {at, std::string(msg.substr(4))};
      own.hostLineSeen = true;
      own.waitingToRestart = false;
    } else if (startsWith(msg, "[!] serviço: o agente terminou") ||
               startsWith(msg, "[!] serviço: não consegui iniciar o agente")) {
      own.lastExit = {at, std::string(msg.substr(4))};
      own.hostLineSeen = true;
      own.waitingToRestart = true;
      if (now - at <= kRestartWindow) {
        own.restartsLastHour++;
        own.restartsSinceStart++;
      }
    } else if (startsWith(msg, "[i] serviço: ")) {
      // Stopped with the service: no new start is coming.
      if (msg == "[i] serviço: parado") own.hostStopped = {at, std::string(msg)};
      own.hostLineSeen = true;
      own.waitingToRestart = false;
    } else if (startsWith(msg, "[!] central indisponível")) {
      own.lastUnavailable = {at, std::string(msg)};
    } else if (failureLine(msg)) {
      own.lastFailure = {at, std::string(msg)};
    } else if (uploadLine(msg, key, count)) {
      own.uploads[key] = {at, count};
    }
  }
  // An older file's restarts came before a start a newer file holds.
  if (facts.hostStarted.at == 0) facts.restartsSinceStart += own.restartsSinceStart;
  keepOlder(facts.lastExit, own.lastExit);
  keepOlder(facts.lastStart, own.lastStart);
  keepOlder(facts.hostStarted, own.hostStarted);
  keepOlder(facts.hostStopped, own.hostStopped);
  keepOlder(facts.lastFailure, own.lastFailure);
  keepOlder(facts.lastUnavailable, own.lastUnavailable);
  for (const auto& [k, e] : own.uploads) keepOlder(facts.uploads[k], e);
  facts.restartsLastHour += own.restartsLastHour;
  if (!facts.hostLineSeen && own.hostLineSeen) {
    facts.hostLineSeen = true;
    facts.waitingToRestart = own.waitingToRestart;
  }
}

logFacts readServiceLog(const std::string& livePath, int64_t now) {
  logFacts facts;
  for (int i = 0; i < kLogFilesKept; i++) {
    std::string path = i == 0 ? livePath : livePath + "." + std::to_string(i);
    std::string text;
    bool regular = true;
    error e = platform::readWholeFile(path, text, kStatusLogRead, &regular);
    if (!e.ok() && regular) {
      // Too large (or grown while read): its newest part is what counts.
      platform::fileInfo info;
      if (platform::statFile(path, info).ok() && !info.isDir && info.size > kStatusLogRead) {
        e = platform::readAt(path, info.size - kStatusLogRead, kStatusLogRead, text);
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);  // a torn first line
      }
    }
    if (!e.ok()) {
      // The live file is briefly absent while a rotation moves it.
      if (platform::pathAbsent(path)) {
        if (i == 0) continue;
        break;
      }
      facts.problems.push_back(logSafe(e.message, 512));
      if (i == 0) continue;
      break;
    }
    scanLogText(text, now, facts);
    // A file that starts before the hour holds the rest of it.
    int64_t first = lineTime(text);
    if (first != 0 && now - first > kRestartWindow) break;
  }
  return facts;
}

}  // namespace de::service
