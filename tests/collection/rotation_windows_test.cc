// The sensor's rotation habits on Windows: the same table as the Linux suite,
// through the Windows platform layer (file identity from the open handle,
// opens that let the sensor rename and delete). The pass hands its batches
// to a receiver in the test, since the Wine suite serves nothing over sockets.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/collection/read_state.h"
#include "agent/collection/tail.h"
#include "agent/platform/platform.h"
#include "collection/rotation_habits.h"

namespace de::collection {
namespace {

namespace fs = std::filesystem;
using testing::rotationHabit;
using testing::rotationRig;

TEST(WindowsRotation, EveryHabitDeliversEachLineOnce) {
  unsigned char r[3];
  platform::randomBytes(r, sizeof r);
  const fs::path root =
      fs::temp_directory_path() / ("de-rot-" + std::to_string(r[0] << 16 | r[1] << 8 | r[2]));
  std::vector<std::string> lines;
  readState reads;
  sourceActivity activity;
  passBuffers buf;
  sourceCfg src;
  std::string stateDir;
  int round = 0;
  bool refusing = false;
  const deliverFn deliver = [&lines, &refusing](const sourceCfg&,
                                                const std::vector<std::string_view>& batch) {
    if (refusing && !batch.empty()) return error::of("500 refused");
    lines.insert(lines.end(), batch.begin(), batch.end());
    return error{};
  };
  auto setUp = [&](const rotationHabit& h) {
    const fs::path dir = root / std::to_string(round++);
    fs::create_directories(dir / "logs");
    stateDir = (dir / "state").string();
    src = sourceCfg{};
    src.Vendor = "rustinel";
    src.Path = (dir / "logs").string() + "\\" + h.glob;
    src.Token = "nydo_test_token_abcdef";
    reads = openReadState(stateDir, {src});
    lines.clear();
    refusing = false;
    rotationRig rig;
    rig.refuse = [&refusing](bool on) { refusing = on; };
    rig.dir = dir / "logs";
    rig.pass = [&] { collect(reads, activity, buf, src, deliver); };
    rig.restart = [&] { reads = openReadState(stateDir, {src}); };
    return rig;
  };
  testing::runRotationHabits(setUp, [&] { return lines; });
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace de::collection
