// The configuration records of agent mode: `config`, its sources
// (`sourceCfg`) and their optional line filter (`matchCfg`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace de {

// Optional line filter of a source.
struct matchCfg {
  std::string Field;  // dotted path of a field in the alert's JSON object
  std::string Regex;  // RE2 pattern searched in that field's text
};

// One alert source: one sensor's alert files, uploaded with one token.
struct sourceCfg {
  std::string Vendor;                  // "rustinel" (default) or "wazuh"
  std::string Path;                    // glob naming the alert files
  std::string Token;                   // installation token
  std::string Start;                   // "end" skips existing content on first sight
  std::optional<matchCfg> Match;       // absent: no filter
  std::shared_ptr<const re2::RE2> re;  // compiled Match.Regex; absent: no filter
};

// The whole configuration of agent mode.
struct config {
  std::string Server;   // base URL without trailing '/'
  double Interval = 0;  // seconds between cycles
  bool Insecure = false;
  bool Enforce = false;
  std::string State;  // state folder
  std::vector<sourceCfg> Sources;
};

// "vendor|path|last six bytes of the token": names a source on disk and in
// every per-source table without writing the whole token anywhere.
std::string sourceKey(const sourceCfg& s);

}  // namespace de
