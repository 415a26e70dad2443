#include "agent/diriver-edivu/state_dir.h"

#include "agent/platform/platform.h"

namespace de {

std::string defaultStateDir() {
  std::string programData = platform::getEnv("ProgramData");
  if (programData.empty()) return "C:\\ProgramData\\DiviDAZ";
  return platform::pathJoin(programData, "DiviDAZ");
}

}  // namespace de
