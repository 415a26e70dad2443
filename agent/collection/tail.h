// Tailing a source's alert files: one collection pass per cycle.
//
// Delivery is at least once: a file's offset moves only after every batch
// read from it was accepted, and state.json records no offset the table does
// not hold, so a crash or a refused upload makes the same lines go out
// again, never go missing. Only
// bytes through a chunk's last line feed are ever consumed, so a line the
// sensor is still writing is never cut.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/collection/lines.h"
#include "agent/collection/read_state.h"
#include "agent/common/error.h"
#include "agent/config/config.h"
#include "agent/platform/platform.h"

namespace de::collection {

// Most bytes read from one file in one pass, and most lines in one upload.
constexpr int64_t kChunkLimit = 8 << 20;
constexpr size_t kBatchLines = 500;
// Bytes covered by the head signature.
constexpr int64_t kHeadBytes = 256;

// What passes keep from file to file and, while a file is behind, from cycle
// to cycle: the chunk buffer and the lines cut from it. A fresh 8 MiB buffer
// per pass costs thousands of page faults, more than shipping its lines.
struct passBuffers {
  std::string chunk;
  lineScratch scratch;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> batch;
  bool behind = false;  // a read stopped at the chunk limit in this cycle
};

// What the passes saw of each source, for its health report.
struct sourceActivity {
  std::unordered_map<std::string, double> lastData;      // source key -> last complete line read
  std::unordered_map<std::string, std::string> lastErr;  // source key -> last read failure
  // source key -> read failures so far: tells a failure repeated in this pass
  // from the same text left over from an earlier one.
  std::unordered_map<std::string, uint64_t> readFailures;
};

// Hands one batch of a source's lines to the server (none: a heartbeat). An
// error means the batch was not delivered.
using deliverFn =
    std::function<error(const sourceCfg& src, const std::vector<std::string_view>& lines)>;

// Drops the pass buffers unless a file is behind, so an agent that has caught
// up holds no chunk-sized memory between cycles.
void endPasses(std::shared_ptr<passBuffers>& buffers);

// One pass over one source: new complete lines delivered in batches of 500,
// a file's offset moved only after every batch read from it was accepted,
// and state.json written once at the end of the pass when an offset moved
// (so a crash can send again at most what that pass delivered). Files the
// sensor rotated are followed first (rotation.h). A pass that delivered
// nothing sends one heartbeat.
void collect(readState& reads, sourceActivity& activity, passBuffers& buffers, const sourceCfg& src,
             const deliverFn& deliver);

// SHA-1 of the first min(size, 256) bytes as 40 hex digits, "" when
// empty/unreadable. With id, the identity of the file read is stored there
// when the platform gives it from the open handle.
std::string headSig(const std::string& path, int64_t size, platform::fileId* id = nullptr);

// At most limit bytes of the file from offset, read-only and shared with the
// sensor (who may rename or delete it meanwhile). json::kPadding readable
// bytes follow the data in out's buffer, so lines can be decoded where they
// lie.
error readChunk(const std::string& path, int64_t offset, int64_t limit, std::string& out,
                platform::fileId* id = nullptr);

}  // namespace de::collection
