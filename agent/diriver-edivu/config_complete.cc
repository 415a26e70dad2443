#include "agent/diriver-edivu/config_complete.h"

#include <re2/re2.h>

#include <memory>
#include <utility>

namespace de {

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

config completeConfig(config cfg, const options& opts) {
  if (cfg.Interval == 0) cfg.Interval = opts.interval;
  if (cfg.State.empty()) cfg.State = opts.state;
  if (opts.insecure) cfg.Insecure = true;
  if (opts.enforce) cfg.Enforce = true;
  cfg.Server = trimTrailingSlashes(cfg.Server);
  for (sourceCfg& s : cfg.Sources) {
    if (s.Vendor.empty()) s.Vendor = "rustinel";
    if (s.Match && !s.Match->Regex.empty()) {
      RE2::Options reOpts;
      reOpts.set_log_errors(false);
      auto re = std::make_shared<RE2>(s.Match->Regex, reOpts);
      if (re->ok()) s.re = std::move(re);
    }
  }
  return cfg;
}

}  // namespace de
