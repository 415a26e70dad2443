// The installer's custom action, built as a DLL that the installation runs as
// a deferred action under the SYSTEM account. installer_action_windows.cc is
// the DLL's entry: it reads the action's data (the properties the installer
// handed over) and calls installerStep, which the program built into the DLL
// defines; the note or the error goes into the installation's log, and an
// error fails the installation. changed says whether a file was written: a
// service that is already running (the same package installed again, which
// leaves the service alone) is then restarted to read it.
#pragma once

#include <string>

#include "agent/common/error.h"

namespace de::platform {

error installerStep(const std::string& data, std::string& note, bool& changed);

}  // namespace de::platform
