// A fresh folder under the system's temporary folder, removed with its
// content at the end of the test; portable, so the same tests run under Wine.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace de::testing {

struct tempFolder {
  std::filesystem::path dir;
  tempFolder() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("de-service-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
  }
  ~tempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path() const { return dir.string(); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace de::testing
