#include "agent/collection/tail.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "agent/collection/glob.h"
#include "agent/collection/lines.h"
#include "agent/collection/rotation.h"
#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/json/value.h"
#include "agent/platform/platform.h"

namespace de::collection {

error readChunk(const std::string& path, int64_t offset, int64_t limit, std::string& out,
                platform::fileId* id) {
  return platform::readAt(path, offset, limit, out, json::kPadding, id);
}

std::string headSig(const std::string& path, int64_t size, platform::fileId* id) {
  int64_t n = std::min(size, kHeadBytes);
  if (n <= 0) return "";
  std::string head;
  if (!readChunk(path, 0, n, head, id).ok()) return "";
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
// memory, the next pass that changes it writes it whole, and at worst a
// restart sends some lines again.
void saveQuietly(const readState& reads) {
  saveState(reads).ignore();
}

// A line longer than one pass may read would hold its file at that offset
// for good, and every line after it with it. It is skipped whole instead: the
// passes read on past it, a chunk at a time, until its line feed comes; then
// the offset moves past it, one line says so, and `start` is where the rest
// of the chunk begins. False while the line has not ended yet (nothing else
// of the chunk is then read). noFeed says the caller already knows the chunk
// has no line feed at all.
bool skipLongLine(fstate& rec, const std::string& path, const std::string& chunk, bool noFeed,
                  size_t& start) {
  size_t feed = noFeed ? std::string::npos : chunk.find('\n');
  if (feed == std::string::npos) {
    rec.skipping += int64_t(chunk.size());
    return false;
  }
  const int64_t skipped = rec.skipping + int64_t(feed) + 1;
  rec.Off += skipped;
  rec.skipping = 0;
  rememberTail(rec, chunk.data() + feed + 1, feed + 1);
  logf("[!] linha acima de 8 MiB descartada: %d bytes de %s", {skipped, logSafe(path)});
  start = feed + 1;
  return true;
}

// What one pass needs while it goes from file to file.
struct passContext {
  fileTable& files;
  sourceActivity& activity;
  passBuffers& buf;
  const sourceCfg& src;
  const deliverFn& deliver;
  const std::string& key;
  bool skipHistory = false;
  bool dirty = false;     // the table holds an offset state.json does not
  bool progress = false;  // a file's new lines were all delivered
};

// One file's share of a pass: its new complete lines delivered, its offset
// moved once every batch was accepted.
void tailOne(passContext& p, const seenFile& f) {
  std::shared_ptr<fstate>& rec = p.files[f.path];
  if (!rec) {
    rec = std::make_shared<fstate>();
    rec->Off = p.skipHistory ? f.size : 0;
    rec->Sig = f.sig;
    // A first pass that skipped a file's history must reach state.json:
    // should the agent restart before its next delivery, another first pass
    // would skip, and lose, every line written in between.
    if (rec->Off > 0) p.dirty = true;
  }
  // Where the record goes on was settled by followMoves, before any read.
  // A head that could not be read (the file went between its status and its
  // read) says nothing: the record keeps the one that finds its file again.
  if (!f.sig.empty() || f.size == 0) {
    rec->Sig = f.sig;
    rec->sigLen = f.sig.empty() ? 0 : std::min(f.size, kHeadBytes);
  }
  if (f.id.known()) rec->id = f.id;
  rec->file = f.info;
  const int64_t at = rec->Off + rec->skipping;
  if (at == f.size) return;

  passBuffers& buf = p.buf;
  platform::fileId read;
  if (error err = readChunk(f.path, at, kChunkLimit, buf.chunk, &read); !err.ok()) {
    p.activity.lastErr[p.key] = "sem acesso a " + platform::baseName(f.path) + ": " + err.message;
    p.activity.readFailures[p.key]++;
    return;
  }
  // Rotated since this pass looked at it: what now stands at the path is
  // another file, which the next pass sorts out.
  if (f.id.known() && read.known() && read != f.id) return;
  const bool fullChunk = int64_t(buf.chunk.size()) >= kChunkLimit;
  if (fullChunk) buf.behind = true;
  // From the end: one short scan finds both whether the chunk holds a
  // line feed and where its complete lines stop.
  const size_t lastFeed = buf.chunk.rfind('\n');
  const bool noFeed = lastFeed == std::string::npos;
  size_t start = 0;
  if (rec->skipping > 0 || (fullChunk && noFeed)) {
    if (!skipLongLine(*rec, f.path, buf.chunk, noFeed, start)) return;
    p.dirty = true;
  }
  if (noFeed || lastFeed < start) return;  // still being written
  const size_t consumed = lastFeed + 1 - start;
  wantedLines(std::string_view(buf.chunk.data() + start, consumed), p.src, buf.scratch, buf.lines,
              true);

  p.activity.lastData[p.key] = unixNow();
  p.activity.lastErr[p.key].clear();

  if (!deliverAll(p.deliver, p.src, buf)) return;
  rec->Off += int64_t(consumed);
  rememberTail(*rec, buf.chunk.data() + lastFeed + 1, lastFeed + 1);
  p.dirty = true;
  if (!buf.lines.empty()) {
    logf("[+] %s: %d alerta(s) de %s",
         {p.src.Vendor, int64_t(buf.lines.size()), logSafe(platform::baseName(f.path))});
  }
  p.progress = true;
}

}  // namespace

void collect(readState& reads, sourceActivity& activity, passBuffers& buf, const sourceCfg& src,
             const deliverFn& deliver) {
  const std::string key = sourceKey(src);
  fileTable& files = reads.state[key];
  auto firstIt = reads.first.find(key);
  const bool firstPass = firstIt != reads.first.end() && firstIt->second;
  passContext p{files, activity, buf, src, deliver, key};
  p.skipHistory = firstPass && src.Start == "end";

  std::vector<std::string> paths = expandGlob(src.Path);
  std::sort(paths.begin(), paths.end());
  // Every listed file's status and head first: which record each one goes
  // on is settled before anything is read, so that a rotation is followed
  // whatever order its names sort in.
  std::vector<seenFile> listed;
  listed.reserve(paths.size());
  // Links that may not be followed: never opened, and named in the source's
  // read error at the end of the pass (a line read meanwhile clears it).
  std::vector<std::string> refusals;
  for (const std::string& path : paths) {
    seenFile f;
    error refused;
    if (lookAt(path, f, &refused)) {
      listed.push_back(std::move(f));
    } else if (!refused.ok()) {
      refusals.push_back("sem acesso a " + platform::baseName(path) + ": " + refused.message);
    }
  }
  paths = {};
  dropTwins(listed);
  // Files that left the glob with lines unread go first: they were written
  // before what now stands in their place.
  for (const seenFile& f : followMoves(files, listed, p.dirty, src.Path)) tailOne(p, f);
  for (const seenFile& f : listed) tailOne(p, f);

  // A path listed when this pass began and gone now is most likely being
  // renamed while the pass ran: its record stays for the next pass to follow,
  // and goes then if nothing carries its file.
  auto wasListed = [&](const std::string& path) {
    auto at = std::lower_bound(listed.begin(), listed.end(), path,
                               [](const seenFile& f, const std::string& p) { return f.path < p; });
    return at != listed.end() && at->path == path;
  };
  for (auto it = files.begin(); it != files.end();) {
    platform::fileInfo info;
    if (!platform::statFile(it->first, info).ok() && !wasListed(it->first)) {
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  for (std::string& text : refusals) {
    activity.lastErr[key] = std::move(text);
    activity.readFailures[key]++;
  }
  // One write for the whole pass, however many files delivered: a crash
  // before it sends this pass's lines again, and never skips one.
  if (p.dirty) saveQuietly(reads);
  reads.first[key] = false;

  // The heartbeat's outcome changes nothing here: it carries no lines.
  if (!p.progress) deliver(src, {}).ignore();
}

void endPasses(std::shared_ptr<passBuffers>& buffers) {
  if (buffers && buffers->behind) {
    buffers->behind = false;
  } else {
    buffers.reset();
  }
}

}  // namespace de::collection
