#include "agent/collection/tail.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "agent/collection/glob.h"
#include "agent/collection/lines.h"
#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/json/value.h"
#include "agent/platform/platform.h"

namespace de::collection {

error readChunk(const std::string& path, int64_t offset, int64_t limit, std::string& out) {
  return platform::readAt(path, offset, limit, out, json::kPadding);
}

std::string headSig(const std::string& path, int64_t size) {
  int64_t n = std::min(size, kHeadBytes);
  if (n <= 0) return "";
  std::string head;
  if (!readChunk(path, 0, n, head).ok()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(head.data(), head.size(), md, &len, EVP_sha1(), nullptr) != 1) return "";
  return hexLower(md, len);
}

namespace {

// Hands the lines over in batches; false (after logging) at the first refusal.
bool deliverAll(const deliverFn& deliver, const sourceCfg& src, passBuffers& buf) {
  const auto& lines = buf.lines;
  for (size_t i = 0; i < lines.size(); i += kBatchLines) {
    size_t end = std::min(i + kBatchLines, lines.size());
    buf.batch.assign(lines.begin() + i, lines.begin() + end);
    if (error err = deliver(src, buf.batch); !err.ok()) {
      logf("[!] envio falhou, tento de novo: %v", {err.message});
      return false;
    }
  }
  return true;
}

// A state.json that cannot be written is not reported: the table stays in
// memory, the next change writes it whole, and at worst a restart sends some
// lines again.
void saveQuietly(const readState& reads) {
  saveState(reads).ignore();
}

// A line longer than one pass may read would hold its file at that offset
// for good, and every line after it with it. It is skipped whole instead: the
// passes read on past it, a chunk at a time, until its line feed comes; then
// the offset moves past it and is saved at once, one line says so, and
// `start` is where the rest of the chunk begins. False while the line has
// not ended yet (nothing else of the chunk is then read). noFeed says the
// caller already knows the chunk has no line feed at all.
bool skipLongLine(readState& reads, fstate& rec, const std::string& path, const std::string& chunk,
                  bool noFeed, size_t& start) {
  size_t feed = noFeed ? std::string::npos : chunk.find('\n');
  if (feed == std::string::npos) {
    rec.skipping += int64_t(chunk.size());
    return false;
  }
  const int64_t skipped = rec.skipping + int64_t(feed) + 1;
  rec.Off += skipped;
  rec.skipping = 0;
  saveQuietly(reads);
  logf("[!] linha acima de 8 MiB descartada: %d bytes de %s", {skipped, path});
  start = feed + 1;
  return true;
}

}  // namespace

void collect(readState& reads, sourceActivity& activity, passBuffers& buf, const sourceCfg& src,
             const deliverFn& deliver) {
  const std::string key = sourceKey(src);
  fileTable& files = reads.state[key];
  auto firstIt = reads.first.find(key);
  const bool firstPass = firstIt != reads.first.end() && firstIt->second;
  const bool skipHistory = firstPass && src.Start == "end";

  std::vector<std::string> paths = expandGlob(src.Path);
  std::sort(paths.begin(), paths.end());

  bool progress = false;
  // Set while the table holds a start position that state.json does not.
  bool unsaved = false;

  for (const std::string& path : paths) {
    platform::fileInfo info;
    if (!platform::statFile(path, info).ok() || info.isDir) continue;
    const int64_t size = info.size;
    std::string sig = headSig(path, size);

    std::shared_ptr<fstate>& rec = files[path];
    if (!rec) {
      rec = std::make_shared<fstate>();
      rec->Off = skipHistory ? size : 0;
      rec->Sig = sig;
      if (rec->Off > 0) unsaved = true;
    }
    const int64_t was = rec->Off + rec->skipping;
    const bool truncated = was > size;
    const bool replaced = !rec->Sig.empty() && !sig.empty() && rec->Sig != sig && was > 0;
    if (truncated || replaced) {
      rec->Off = 0;
      rec->skipping = 0;
    }
    rec->Sig = std::move(sig);
    const int64_t at = rec->Off + rec->skipping;
    if (at == size) continue;

    if (error err = readChunk(path, at, kChunkLimit, buf.chunk); !err.ok()) {
      activity.lastErr[key] = "sem acesso a " + platform::baseName(path) + ": " + err.message;
      continue;
    }
    const bool fullChunk = int64_t(buf.chunk.size()) >= kChunkLimit;
    if (fullChunk) buf.behind = true;
    // From the end: one short scan finds both whether the chunk holds a
    // line feed and where its complete lines stop.
    const size_t lastFeed = buf.chunk.rfind('\n');
    const bool noFeed = lastFeed == std::string::npos;
    size_t start = 0;
    if (rec->skipping > 0 || (fullChunk && noFeed)) {
      if (!skipLongLine(reads, *rec, path, buf.chunk, noFeed, start)) continue;
    }
    if (noFeed || lastFeed < start) continue;  // still being written
    const size_t consumed = lastFeed + 1 - start;
    wantedLines(std::string_view(buf.chunk.data() + start, consumed), src, buf.scratch, buf.lines,
                true);

    activity.lastData[key] = unixNow();
    activity.lastErr[key].clear();

    if (!deliverAll(deliver, src, buf)) continue;
    rec->Off += int64_t(consumed);
    saveQuietly(reads);
    unsaved = false;
    if (!buf.lines.empty()) {
      logf("[+] %s: %d alerta(s) de %s",
           {src.Vendor, int64_t(buf.lines.size()), platform::baseName(path)});
    }
    progress = true;
  }

  for (auto it = files.begin(); it != files.end();) {
    platform::fileInfo info;
    if (!platform::statFile(it->first, info).ok()) {
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  // A first pass that skipped the files' history must be remembered at once:
  // should the agent restart before its next delivery, another first pass
  // would skip, and lose, every line written in between.
  if (unsaved) saveQuietly(reads);
  reads.first[key] = false;

  // The heartbeat's outcome changes nothing here: it carries no lines.
  if (!progress) deliver(src, {}).ignore();
}

void endPasses(std::shared_ptr<passBuffers>& buffers) {
  if (buffers && buffers->behind) {
    buffers->behind = false;
  } else {
    buffers.reset();
  }
}

}  // namespace de::collection
