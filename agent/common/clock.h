// Unix seconds as the agent keeps and sends times: whole seconds, held as a
// double.
#pragma once

#include <ctime>

namespace de {

inline double unixNow() {
  return double(std::time(nullptr));
}

}  // namespace de
