// A poll reply comes from the network: any bytes must decode to a list of
// commands (possibly empty) whose parameters can be read without harm.
#include <cstdint>
#include <string_view>

#include "agent/actions/commands.h"
#include "agent/actions/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  de::actions::commandList list;
  de::actions::decodeCommands(std::string_view(reinterpret_cast<const char*>(data), size), list);
  std::vector<de::actions::result> results;
  for (const de::actions::command& c : list.commands) {
    (void)de::actions::textParam(c.Params, "command");
    (void)de::actions::intParam(c.Params, "pid");
    (void)de::actions::intParam(c.Params, "timeout");
    results.push_back({c.ID, true, de::actions::textParam(c.Params, "path")});
  }
  (void)de::actions::reportBody("win-00000000", results);
  return 0;
}
