// One collection pass of an agent's first source, delivering through the
// agent's own upload as a cycle does.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "agent/collection/tail.h"
#include "agent/runtime/agent.h"

namespace de::testing {

inline void collectFirstSource(runtime::agent& a) {
  if (!a.pass) a.pass = std::make_shared<collection::passBuffers>();
  collection::collect(a.reads, a.activity, *a.pass, a.cfg.Sources[0],
                      [&a](const sourceCfg& s, const std::vector<std::string_view>& lines) {
                        return runtime::deliver(a, s, lines);
                      });
}

}  // namespace de::testing
