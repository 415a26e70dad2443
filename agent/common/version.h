// The agent's version text, shown in banners and sent to the server.
#pragma once

namespace de {

inline constexpr const char* kVersion = "3.1-go";
inline constexpr const char* kUserAgent = "diriver-edivu-go/3.1-go";

}  // namespace de
