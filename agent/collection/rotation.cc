#include "agent/collection/rotation.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_set>

#include "agent/collection/glob.h"
#include "agent/collection/tail.h"
#include "agent/collection/trust.h"
#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/platform/dir_entries.h"

namespace de::collection {

bool lookAt(const std::string& path, seenFile& out, error* refused) {
  platform::fileInfo info;
  if (!platform::statFile(path, info).ok() || info.isDir) return false;
  if (error err = mayFollow(path, info); !err.ok()) {
    if (refused) *refused = std::move(err);
    return false;
  }
  out.path = path;
  out.size = info.size;
  out.id = info.id;
  out.info = std::move(info);
  out.sig = headSig(path, out.size, out.id.known() ? nullptr : &out.id);
  return true;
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

verdict judge(const fstate& rec, const seenFile& f, bool atItsPath) {
  const int64_t was = rec.Off + rec.skipping;
  const bool idsKnown = rec.id.known() && f.id.known();
  const bool sameId = idsKnown && rec.id == f.id;
  // Another file at the record's path: replaced, or renamed over.
  if (atItsPath && idsKnown && !sameId) return {};
  // Shorter than what was read: truncated, its bytes gone elsewhere if anywhere.
  if (was > f.size) return {};
  if (rec.Sig.empty()) {
    // Nothing known of its head (nothing read yet, or unreadable when last
    // seen): at its path it goes on, as always; elsewhere only its identity
    // tells.
    if (atItsPath || sameId) return {verdict::goesOn, sameId ? 3 : 0};
    return {};
  }
  if (f.sig != rec.Sig) {
    // A head that could not be read now says nothing either way.
    if (f.sig.empty() && f.size > 0) return atItsPath ? verdict{verdict::goesOn, 0} : verdict{};
    // Under 256 bytes it may only have grown: the head as it was signed.
    if (sameId && rec.sigLen > 0 && rec.sigLen < kHeadBytes && f.size > rec.sigLen &&
        headSig(f.path, rec.sigLen) == rec.Sig) {
      return atItsPath ? verdict{verdict::fromStart, 3} : verdict{verdict::goesOn, 3};
    }
    // Rewritten, emptied or another file: its bytes, read or not, left.
    return {};
  }
  if (atItsPath || sameId) return {verdict::goesOn, sameId ? 3 : 1};
  if (rec.tailLen > 0) {
    std::string tail;
    if (!readChunk(f.path, rec.Off - rec.tailLen, rec.tailLen, tail).ok()) return {};
    if (int64_t(tail.size()) != rec.tailLen || hashBytes(tail) != rec.tailSum) return {};
    return {verdict::goesOn, 2};
  }
  if (was > 0) {
    // A restart forgot all but the head (and nothing was delivered since to
    // learn the bytes before the offset again): an offset that counts as
    // read ends a line, so at least the byte before it must be a line feed.
    std::string feed;
    if (!readChunk(f.path, rec.Off - 1, 1, feed).ok() || feed != "\n") return {};
  }
  // Nothing of it read yet, or since a restart: its head is all there is,
  // which the search takes only for a file the glob does not list.
  return {verdict::goesOn, 1};
}

namespace {

// A file's identity as a sortable key.
using idKeyT = std::tuple<uint64_t, uint64_t, uint64_t>;
idKeyT idKey(const platform::fileId& id) {
  return {id.volume, id.index, id.indexHigh};
}

// A record whose bytes left its path, with what the record held then.
struct orphan {
  std::string path;
  std::shared_ptr<fstate> was;  // the record as the table holds it
  bool listed = false;          // the glob listed its path in this pass
};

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

// What a search looks for: the heads and identities of the orphans, and the
// least size a file needs to carry any of them.
struct wanted {
  std::unordered_set<std::string_view> sigs;
  std::set<idKeyT> ids;
  int64_t minSize = INT64_MAX;

  // Only a record with a head or an identity can be searched for; a file
  // that carries it is as long as its offset, and as its head when it had
  // one.
  bool add(const fstate& rec) {
    if (rec.Sig.empty() && !rec.id.known()) return false;
    if (!rec.Sig.empty()) sigs.insert(rec.Sig);
    if (rec.id.known()) ids.insert(idKey(rec.id));
    int64_t least = rec.Off;
    if (!rec.Sig.empty()) least = std::max(least, rec.sigLen > 0 ? rec.sigLen : int64_t(1));
    minSize = std::min(minSize, least);
    return true;
  }
};

// The files that may carry an orphan's bytes, found by head signature or
// identity: the listed files no record goes on in, and, once a search needs
// them, the files of a folder that neither the glob listed nor a record
// names, each folder listed at most once a pass. Of a listed folder only the
// files that match something wanted are kept.
class candidates {
 public:
  candidates(const fileTable& files, const std::unordered_set<std::string_view>& listed,
             const wanted& want)
      : files_(files), listed_(listed), want_(want) {}

  void add(const seenFile* f) {
    if (!f->sig.empty()) bySig_.emplace(f->sig, f);
    if (f->id.known()) byId_.emplace(idKey(f->id), f);
  }

  void addFolder(const folderOf& folder) {
    auto [it, fresh] = folders_.try_emplace(folder.listable());
    if (!fresh) return;
    std::vector<platform::dirEntry> entries;
    if (!platform::listDirEntries(folder.listable(), entries).ok()) return;
    for (const platform::dirEntry& e : entries) {
      // A link is never the continuation: it may point anywhere.
      if (e.isDir || e.isLink || e.size < want_.minSize) continue;
      std::string path = folder.join(e.name);
      if (listed_.count(path) || files_.count(path)) continue;
      seenFile f;
      f.path = std::move(path);
      f.size = e.size;
      f.sig = headSig(f.path, f.size, &f.id);
      const bool bySig = want_.sigs.count(f.sig) > 0;
      // The head read gives the identity; an empty file has none to read.
      if (!bySig && (want_.ids.empty() || (f.id.known() && !want_.ids.count(idKey(f.id))))) {
        continue;
      }
      // Only a file that may match has its owner and kind looked up.
      if (!platform::statFile(f.path, f.info).ok()) continue;
      if (!f.id.known()) f.id = f.info.id;
      if (bySig || (f.id.known() && want_.ids.count(idKey(f.id))))
        it->second.push_back(std::move(f));
    }
    for (const seenFile& f : it->second) add(&f);
  }

  // Those that may be the record's file, other than its own path.
  std::vector<const seenFile*> of(const orphan& o) const {
    std::vector<const seenFile*> out;
    const fstate& rec = *o.was;
    if (!rec.Sig.empty()) {
      auto [lo, hi] = bySig_.equal_range(rec.Sig);
      for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    }
    if (rec.id.known()) {
      auto [ilo, ihi] = byId_.equal_range(idKey(rec.id));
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
  const wanted& want_;
  std::unordered_multimap<std::string_view, const seenFile*> bySig_;
  std::multimap<idKeyT, const seenFile*> byId_;
  // Folder -> its matching files; the nodes stay where they are as folders
  // are added.
  std::map<std::string, std::vector<seenFile>> folders_;
};

// The candidate that answers best for the record, or none when none does or
// two answer equally well (tie set). A file the glob lists is its own
// record's unless more than its head speaks for the orphan: a new file that
// starts like the old one must not inherit its offset.
const seenFile* bestOf(const fstate& rec, const platform::fileInfo& recordFile,
                       const std::vector<const seenFile*>& cands,
                       const std::unordered_set<std::string_view>& listed, int& weight,
                       std::vector<const seenFile*>& tie) {
  const seenFile* best = nullptr;
  weight = 0;
  tie.clear();
  for (const seenFile* c : cands) {
    // Only the account's own regular file, never a link, carries it on.
    if (!mayContinue(recordFile, c->info, listed.count(c->path) > 0)) continue;
    const verdict v = judge(rec, *c, false);
    if (v.is != verdict::goesOn) continue;
    if (v.weight < 2 && listed.count(c->path)) continue;
    if (v.weight > weight) {
      weight = v.weight;
      best = c;
      tie.clear();
    } else if (v.weight == weight) {
      if (tie.empty()) tie.push_back(best);
      tie.push_back(c);
    }
  }
  return tie.empty() ? best : nullptr;
}

// True when the path's last element matches the glob's: a record the glob
// did not list is then one it missed for a moment, not one left outside it.
bool inGlob(std::string_view glob, const std::string& path) {
  size_t k = glob.size();
  while (k > 0 && !platform::isSeparator(glob[k - 1])) k--;
  return matchElement(glob.substr(k), platform::baseName(path));
}

}  // namespace

void dropTwins(std::vector<seenFile>& listed) {
  std::vector<size_t> byId;
  for (size_t i = 0; i < listed.size(); i++) {
    if (listed[i].id.known()) byId.push_back(i);
  }
  auto idOf = [&](size_t i) { return idKey(listed[i].id); };
  std::stable_sort(byId.begin(), byId.end(), [&](size_t a, size_t b) { return idOf(a) < idOf(b); });
  std::vector<bool> drop(listed.size(), false);
  for (size_t lo = 0; lo < byId.size();) {
    size_t hi = lo + 1;
    while (hi < byId.size() && idOf(byId[hi]) == idOf(byId[lo])) hi++;
    // The last look is where the file was last seen; a plain name over a
    // link to it (the sensor's own "latest" link), whose target changes at
    // each rotation.
    size_t keep = byId[hi - 1];
    for (size_t k = hi; k-- > lo;) {
      if (!listed[byId[k]].info.isLink) {
        keep = byId[k];
        break;
      }
    }
    for (size_t k = lo; k < hi; k++) drop[byId[k]] = byId[k] != keep;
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
                                  bool& changed, std::string_view glob) {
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
    fstate& rec = *it->second;
    // Found once under a name the glob missed while it was being renamed to:
    // listed now, it is followed like any other, never let go.
    rec.departed = false;
    const verdict v = judge(rec, f, true);
    if (v.is == verdict::fromStart) {
      rec.Off = 0;
      rec.skipping = 0;
      rec.tailLen = 0;
    } else if (v.is == verdict::notIt) {
      orphans.push_back({f.path, it->second, true});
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
  if (unlisted) {
    // Listed files whose record goes on at their path, by identity.
    std::set<idKeyT> carried, offered;
    for (const seenFile& f : listed) {
      if (!f.id.known()) continue;
      auto rec = files.find(f.path);
      const bool goesOn = rec != files.end() && rec->second &&
                          std::none_of(orphans.begin(), orphans.end(),
                                       [&](const orphan& o) { return o.path == f.path; });
      (goesOn ? carried : offered).insert(idKey(f.id));
    }
    for (auto it = files.begin(); it != files.end();) {
      if (!it->second || listedPaths.count(it->first)) {
        ++it;
        continue;
      }
      fstate& rec = *it->second;
      seenFile f;
      if (!lookAt(it->first, f)) {
        orphans.push_back({it->first, it->second, false});
        ++it;
        continue;
      }
      const verdict v = judge(rec, f, true);
      const auto id = idKey(f.id);
      if (v.is == verdict::notIt) {
        // Listed a moment before the sensor put another file there (a
        // rotation under way while the glob listed the folder), or a
        // departed file's name reused by the sensor: the record's bytes
        // moved, and the file now there may carry another record's.
        orphans.push_back({it->first, it->second, false});
        unlistedFiles.push_back(std::move(f));
        ++it;
      } else if (f.id.known() && carried.count(id)) {
        // Linked or renamed under a listed name whose record goes on: that
        // record carries it.
        it = files.erase(it);
        changed = true;
      } else if (f.id.known() && offered.count(id)) {
        // Its file is listed under the name it was renamed or linked to
        // (dropTwins): the record goes on there.
        orphans.push_back({it->first, it->second, false});
        ++it;
      } else if (v.is == verdict::fromStart || f.size > rec.Off + rec.skipping) {
        if (v.is == verdict::fromStart) {
          rec.Off = 0;
          rec.skipping = 0;
          rec.tailLen = 0;
        }
        // Outside the glob it is read to its end, then let go.
        if (!glob.empty() && !inGlob(glob, it->first)) rec.departed = true;
        toRead.push_back(std::move(f));
        ++it;
      } else if (rec.departed || (!glob.empty() && !inGlob(glob, it->first))) {
        // Read to its end and nothing came since (also a departed record
        // reloaded after a restart).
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
  wanted want;
  std::vector<bool> searchable(orphans.size());
  for (size_t i = 0; i < orphans.size(); i++) searchable[i] = want.add(*orphans[i].was);
  candidates pool(files, listedPaths, want);
  for (const seenFile* f : open) pool.add(f);
  for (const seenFile& f : unlistedFiles) pool.add(&f);
  // Each orphan's choice first; a file two of them claim goes to neither.
  std::vector<const seenFile*> choice(orphans.size(), nullptr);
  std::map<const seenFile*, int> claims;
  std::vector<const seenFile*> tie;
  for (size_t i = 0; i < orphans.size(); i++) {
    if (!searchable[i]) continue;
    const orphan& o = orphans[i];
    // A restart forgets whose the record's file was. The file the sensor now
    // writes at its path tells: the glob reads that one anyway, so trusting
    // its owner lets in no one the glob did not.
    platform::fileInfo whose = o.was->file;
    if (!whose.owner.known() && o.listed) {
      for (const seenFile* f : open) {
        if (f->path == o.path) whose.owner = f->info.owner;
      }
    }
    int weight = 0;
    const seenFile* best = bestOf(*o.was, whose, pool.of(o), listedPaths, weight, tie);
    // Only an identity or the bytes before the offset settle it without
    // looking at the rest of the folder.
    if (weight < 2) {
      pool.addFolder(folderOf(o.path));
      best = bestOf(*o.was, whose, pool.of(o), listedPaths, weight, tie);
    }
    if (!tie.empty()) {
      logf("[!] o que faltava ler de %s pode estar em %s ou em %s: nenhum dos dois é lido",
           {logSafe(platform::baseName(o.path)), logSafe(platform::baseName(tie[0]->path)),
            logSafe(platform::baseName(tie[1]->path))});
    }
    if (!best) continue;
    choice[i] = best;
    claims[best]++;
  }

  // Whether a record stands at a chosen path before any moves: a record of
  // another file left there (the glob missed a path the sensor was renaming
  // to) must be replaced, or a later pass would take the file for a new one.
  std::vector<bool> heldBefore(orphans.size(), false);
  for (size_t i = 0; i < orphans.size(); i++) {
    if (choice[i]) heldBefore[i] = files.count(choice[i]->path) > 0;
  }
  // No orphan stays at its path: a listed one is read there from 0 as the
  // new file it now is, the others were found elsewhere or are gone for good
  // (never searched for again).
  for (const orphan& o : orphans) {
    auto it = files.find(o.path);
    if (it != files.end() && it->second == o.was) {
      files.erase(it);
      changed = true;
    }
  }
  for (size_t i = 0; i < orphans.size(); i++) {
    const seenFile* c = choice[i];
    if (!c || claims[c] > 1) continue;
    const orphan& o = orphans[i];
    const bool isListed = listedPaths.count(c->path) > 0;
    auto rec = std::make_shared<fstate>(*o.was);
    rec->Sig = c->sig;
    rec->sigLen = std::min(c->size, kHeadBytes);
    if (c->id.known()) rec->id = c->id;
    rec->file = c->info;
    if (c->size < rec->Off + rec->skipping) rec->skipping = 0;
    rec->departed = !isListed;
    changed = true;
    // Nothing of it unread, and no record of another file at its path.
    if (!isListed && c->size == rec->Off && !heldBefore[i]) continue;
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
