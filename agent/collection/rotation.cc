#include "agent/collection/rotation.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "agent/collection/tail.h"
#include "agent/common/text.h"
#include "agent/io/log.h"

namespace de::collection {

bool lookAt(const std::string& path, seenFile& out) {
  platform::fileInfo info;
  if (!platform::statFile(path, info).ok() || info.isDir) return false;
  out.path = path;
  out.size = info.size;
  out.id = info.id;
  out.sig = headSig(path, info.size, &out.id);
  return true;
}

atPath compare(const fstate& rec, const seenFile& now) {
  const int64_t was = rec.Off + rec.skipping;
  const bool sameId = rec.id.known() && now.id.known() && rec.id == now.id;
  if (rec.id.known() && now.id.known() && !sameId) return atPath::away;
  if (was > now.size) return atPath::away;
  const bool headChanged = !rec.Sig.empty() && !now.sig.empty() && rec.Sig != now.sig;
  if (!headChanged || was == 0) return atPath::same;
  // The same file with another head: under 256 bytes it grew, which the
  // signature cannot tell from a rewrite; past them its start was rewritten,
  // as a truncation followed by new lines leaves it.
  if (sameId && was < kHeadBytes) return atPath::reread;
  return atPath::away;
}

namespace {

uint64_t hashBytes(std::string_view s) {
  return std::hash<std::string_view>{}(s);
}

}  // namespace

void rememberTail(fstate& rec, const char* end, size_t avail) {
  const size_t n = std::min(avail, size_t(kHeadBytes));
  rec.tailLen = int64_t(n);
  rec.tailSum = n > 0 ? hashBytes(std::string_view(end - n, n)) : 0;
}

namespace {

// A record whose bytes left its path, with what the record held then.
struct orphan {
  std::string path;
  fstate rec;
  bool gone = false;  // its path has no file any more
};

// How well a file answers for an orphan's bytes: 0 not at all; 1 by its
// head and length alone (after a restart nothing else is known); 2 by the
// bytes before the offset too; 3 by its identity as well.
int answers(const fstate& rec, const seenFile& c) {
  if (rec.Sig.empty() || c.size < rec.Off) return 0;
  const bool sameId = rec.id.known() && c.id.known() && rec.id == c.id;
  const bool otherId = rec.id.known() && c.id.known() && !sameId;
  // The head as it was signed: a file under 256 bytes may have grown since.
  // Read again only for the file its identity names, never for every file
  // of a folder.
  if (c.sig != rec.Sig) {
    if (!sameId || rec.sigLen <= 0 || rec.sigLen >= kHeadBytes || c.size <= rec.sigLen) return 0;
    if (headSig(c.path, rec.sigLen) != rec.Sig) return 0;
  }
  bool tailOk = false;
  if (rec.tailLen > 0) {
    std::string tail;
    if (!readChunk(c.path, rec.Off - rec.tailLen, rec.tailLen, tail).ok()) return 0;
    if (int64_t(tail.size()) != rec.tailLen || hashBytes(tail) != rec.tailSum) return 0;
    tailOk = true;
  }
  if (sameId) return 3;
  if (tailOk) return 2;
  // Another file with the same head and no bytes to tell: a copy cannot be
  // told from a file that merely starts the same way.
  if (otherId) return 0;
  // Nothing but the head (a restart forgot the rest): an offset that count
  // as read ends a line, so at least the byte before it must be a line feed.
  if (rec.Off > 0) {
    std::string feed;
    if (!readChunk(c.path, rec.Off - 1, 1, feed).ok() || feed != "\n") return 0;
  }
  return 1;
}

// The folder part of a path as written (without its last separator), the
// separator it used, and whether it had one.
struct folderOf {
  std::string text;
  char sep = 0;
  explicit folderOf(const std::string& path) {
    size_t k = path.size();
    while (k > 0 && !platform::isSeparator(path[k - 1])) k--;
    if (k == 0) {
      text = path.substr(0, platform::volumeLength(path));
      return;
    }
    text = path.substr(0, k - 1);
    sep = path[k - 1];
    // The root folder itself: its separator is all there is of it.
    if (text.size() == platform::volumeLength(path)) text += sep;
  }
  std::string listable() const { return text.empty() ? "." : text; }
  std::string join(const std::string& name) const {
    if (sep == 0) return text + name;
    if (!text.empty() && platform::isSeparator(text.back())) return text + name;
    return text + sep + name;
  }
};

// The files that may carry an orphan's bytes, found by head signature or
// identity: the listed files no record goes on in, and, once a search needs
// them, the files of a folder that neither the glob listed nor a record
// names, each folder listed at most once a pass.
class candidates {
 public:
  candidates(const fileTable& files, const std::unordered_set<std::string_view>& listed,
             int64_t minSize)
      : files_(files), listed_(listed), minSize_(minSize) {}

  void add(const seenFile* f) {
    bySig_.emplace(f->sig, f);
    if (f->id.known()) byId_.emplace(std::pair(f->id.volume, f->id.index), f);
  }

  void addFolder(const folderOf& folder) {
    auto [it, fresh] = folders_.try_emplace(folder.listable());
    if (!fresh) return;
    std::vector<std::string> names;
    if (!platform::listDir(folder.listable(), names).ok()) return;
    for (const std::string& name : names) {
      std::string path = folder.join(name);
      if (listed_.count(path) || files_.count(path)) continue;
      platform::fileInfo info;
      // Only a file as long as some orphan's offset can carry its bytes.
      if (!platform::statFile(path, info).ok() || info.isDir || info.size < minSize_) continue;
      seenFile f;
      if (lookAt(path, f)) it->second.push_back(std::move(f));
    }
    for (const seenFile& f : it->second) add(&f);
  }

  // Those that may be the record's file, other than its own path.
  std::vector<const seenFile*> of(const orphan& o) const {
    std::vector<const seenFile*> out;
    auto [lo, hi] = bySig_.equal_range(o.rec.Sig);
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    if (o.rec.id.known()) {
      auto [ilo, ihi] = byId_.equal_range(std::pair(o.rec.id.volume, o.rec.id.index));
      for (auto it = ilo; it != ihi; ++it) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::erase_if(out, [&](const seenFile* f) { return f->path == o.path; });
    return out;
  }

 private:
  const fileTable& files_;
  const std::unordered_set<std::string_view>& listed_;
  int64_t minSize_;
  std::unordered_multimap<std::string_view, const seenFile*> bySig_;
  std::multimap<std::pair<uint64_t, uint64_t>, const seenFile*> byId_;
  // Folder -> its files; the nodes stay where they are as folders are added.
  std::map<std::string, std::vector<seenFile>> folders_;
};

// The candidate that answers best for the record, or none when none does or
// two answer equally well.
const seenFile* bestOf(const fstate& rec, const std::vector<const seenFile*>& cands, int& score) {
  const seenFile* best = nullptr;
  score = 0;
  bool tie = false;
  for (const seenFile* c : cands) {
    int s = answers(rec, *c);
    if (s > score) {
      score = s;
      best = c;
      tie = false;
    } else if (s > 0 && s == score) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

}  // namespace

void dropTwins(std::vector<seenFile>& listed) {
  std::vector<size_t> byId;
  for (size_t i = 0; i < listed.size(); i++) {
    if (listed[i].id.known()) byId.push_back(i);
  }
  auto idOf = [&](size_t i) { return std::pair(listed[i].id.volume, listed[i].id.index); };
  std::stable_sort(byId.begin(), byId.end(), [&](size_t a, size_t b) { return idOf(a) < idOf(b); });
  std::vector<bool> drop(listed.size(), false);
  for (size_t lo = 0; lo < byId.size();) {
    size_t hi = lo + 1;
    while (hi < byId.size() && idOf(byId[hi]) == idOf(byId[lo])) hi++;
    // The last look is where the file was last seen.
    for (size_t k = lo; k + 1 < hi; k++) drop[byId[k]] = true;
    lo = hi;
  }
  size_t kept = 0;
  for (size_t i = 0; i < listed.size(); i++) {
    if (drop[i]) continue;
    if (kept != i) listed[kept] = std::move(listed[i]);
    kept++;
  }
  listed.resize(kept);
}

std::vector<seenFile> followMoves(fileTable& files, const std::vector<seenFile>& listed,
                                  bool& changed) {
  std::vector<seenFile> toRead;
  std::vector<orphan> orphans;
  std::vector<const seenFile*> open;  // listed files no record goes on in
  size_t recorded = 0;
  for (const seenFile& f : listed) {
    auto it = files.find(f.path);
    if (it != files.end()) recorded++;
    if (it == files.end() || !it->second) {
      open.push_back(&f);
      continue;
    }
    // Found once under a name the glob missed while it was being renamed to:
    // listed now, it is followed like any other, never let go.
    it->second->departed = false;
    if (compare(*it->second, f) == atPath::away) {
      orphans.push_back({f.path, *it->second, false});
      open.push_back(&f);
    }
  }

  // Records the glob did not list: gone, departed, or left over from a
  // rotation before a restart. Only then is the set of listed paths made.
  std::unordered_set<std::string_view> listedPaths;
  std::deque<seenFile> unlistedFiles;  // stays where it is as it grows
  const bool unlisted = recorded < files.size();
  if (unlisted || !orphans.empty()) {
    listedPaths.reserve(listed.size());
    for (const seenFile& f : listed) listedPaths.insert(f.path);
  }
  std::set<std::pair<uint64_t, uint64_t>> listedIds;
  if (unlisted) {
    for (const seenFile& f : listed) {
      if (f.id.known()) listedIds.emplace(f.id.volume, f.id.index);
    }
    for (auto it = files.begin(); it != files.end();) {
      if (listedPaths.count(it->first)) {
        ++it;
        continue;
      }
      if (!it->second) {
        ++it;
        continue;
      }
      fstate& rec = *it->second;
      seenFile f;
      if (!lookAt(it->first, f)) {
        orphans.push_back({it->first, rec, true});
        ++it;
        continue;
      }
      const atPath now = compare(rec, f);
      if (now != atPath::away && f.id.known() &&
          listedIds.count(std::pair(f.id.volume, f.id.index))) {
        // Its file is listed under the name it was renamed or linked to
        // (dropTwins): the record goes on there, and the file is not offered
        // twice.
        orphans.push_back({it->first, rec, false});
        ++it;
      } else if (now == atPath::away) {
        // Listed a moment before the sensor put another file there (a
        // rotation under way while the glob listed the folder): the record's
        // bytes moved, and the file now there may carry another record's.
        orphans.push_back({it->first, rec, false});
        unlistedFiles.push_back(std::move(f));
        ++it;
      } else if (f.size > rec.Off + rec.skipping && now == atPath::same) {
        toRead.push_back(std::move(f));
        ++it;
      } else if (rec.departed) {
        // Read to its end a pass ago and nothing came since.
        it = files.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  if (orphans.empty()) return toRead;

  std::sort(orphans.begin(), orphans.end(),
            [](const orphan& a, const orphan& b) { return a.path < b.path; });
  int64_t minSize = orphans[0].rec.Off;
  for (const orphan& o : orphans) minSize = std::min(minSize, o.rec.Off);
  candidates pool(files, listedPaths, minSize);
  for (const seenFile* f : open) pool.add(f);
  for (const seenFile& f : unlistedFiles) pool.add(&f);
  // Each orphan's choice first; a file two of them claim goes to neither.
  std::vector<const seenFile*> choice(orphans.size(), nullptr);
  std::map<const seenFile*, int> claims;
  for (size_t i = 0; i < orphans.size(); i++) {
    const orphan& o = orphans[i];
    if (o.rec.Sig.empty()) continue;  // nothing to know its bytes by
    int score = 0;
    const seenFile* best = bestOf(o.rec, pool.of(o), score);
    // Only an identity or the bytes before the offset settle it without
    // looking at the rest of the folder.
    if (score < 2) {
      pool.addFolder(folderOf(o.path));
      best = bestOf(o.rec, pool.of(o), score);
    }
    if (!best) continue;
    choice[i] = best;
    claims[best]++;
  }

  for (size_t i = 0; i < orphans.size(); i++) {
    const seenFile* c = choice[i];
    if (!c || claims[c] > 1) continue;
    const orphan& o = orphans[i];
    const bool isListed = listedPaths.count(c->path) > 0;
    auto rec = std::make_shared<fstate>(o.rec);
    rec->Sig = c->sig;
    rec->sigLen = std::min(c->size, kHeadBytes);
    if (c->id.known()) rec->id = c->id;
    if (c->size < rec->Off + rec->skipping) rec->skipping = 0;
    rec->departed = !isListed;
    if (o.gone) files.erase(o.path);
    changed = true;
    // Nothing of it unread, and no record of another file left at its path
    // (the glob missed a path the sensor was renaming to) that a later pass
    // would take for a new file and read from 0.
    if (!isListed && c->size == rec->Off && !files.count(c->path)) continue;
    logf("[i] o que faltava ler de %s está em %s: a leitura segue do byte %d",
         {logSafe(platform::baseName(o.path)), logSafe(platform::baseName(c->path)), rec->Off});
    files[c->path] = rec;
    if (!isListed) toRead.push_back(*c);
  }
  std::sort(toRead.begin(), toRead.end(),
            [](const seenFile& a, const seenFile& b) { return a.path < b.path; });
  return toRead;
}

}  // namespace de::collection
