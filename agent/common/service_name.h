// The Windows service's name: the service host registers under it, the
// installer's action sets its recovery, and the build hands it to wixl for
// the package's ServiceInstall and ServiceControl (CMake reads it from here).
#pragma once

namespace de {

inline constexpr const char* kServiceName = "diriver-edivu";

}  // namespace de
