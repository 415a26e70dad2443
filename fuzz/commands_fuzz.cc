// A poll reply comes from the network: any bytes must decode to a list of
// commands (possibly empty) whose parameters can be read without harm.
#include <cstdint>
#include <string_view>

#include "agent/actions/commands.h"
#include "agent/actions/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  de::commandList list;
  de::decodeCommands(std::string_view(reinterpret_cast<const char*>(data), size), list);
  std::vector<de::result> results;
  for (const de::command& c : list.commands) {
    (void)de::textParam(c.Params, "command");
    (void)de::intParam(c.Params, "pid");
    (void)de::intParam(c.Params, "timeout");
    results.push_back({c.ID, true, de::textParam(c.Params, "path")});
  }
  (void)de::reportBody("win-00000000", results);
  return 0;
}
