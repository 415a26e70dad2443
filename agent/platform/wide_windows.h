// Text at the Windows boundary: the program works in UTF-8, the system calls
// take UTF-16, and the system's error texts come back in the user's language.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace de::platform {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
// The system's message for an error code, without the trailing period and
// line break.
std::string systemText(DWORD code);
// The running program's file as the loader names it (empty when unknown).
std::wstring modulePath();

}  // namespace de::platform
