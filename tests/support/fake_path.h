// Puts small fake executables first on PATH for the length of a test.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace de::testing {

struct fakePath {
  tempDir dir;
  std::string saved;
  // keepSystem: append the original PATH after the fake folder.
  explicit fakePath(bool keepSystem = true) {
    const char* p = std::getenv("PATH");
    saved = p ? p : "";
    std::string path = dir.path;
    if (keepSystem) path += ":" + saved;
    setenv("PATH", path.c_str(), 1);
  }
  ~fakePath() { setenv("PATH", saved.c_str(), 1); }
  // Writes an sh script named `name` with the given body.
  void add(const std::string& name, const std::string& body) {
    std::string file = dir / name;
    writeText(file, "#!/bin/sh\n" + body + "\n");
    chmod(file.c_str(), 0755);
  }
};

}  // namespace de::testing
