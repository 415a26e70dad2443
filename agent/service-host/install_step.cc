// The installer's custom action DLL runs the installation settings step.
#include "agent/platform/installer_action.h"
#include "agent/service-host/install_settings.h"

namespace de::platform {

error installerStep(const std::string& data, std::string& note, bool& changed) {
  return service::applyInstallSettings(data, note, &changed);
}

}  // namespace de::platform
