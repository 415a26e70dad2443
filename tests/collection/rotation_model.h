// A model of the sensor and the server for the collection pass: RapidCheck
// draws sequences of what a sensor does to its alert folder (appends, partial
// lines, renames, numbered shifts, copies with and without truncation,
// deletes, links, decoys kept by another account), of the server refusing or
// accepting, and of passes, restarts and crashes, applies them to a real
// folder through a rotationRig, and checks after every step what was sent:
// - never twice: a line goes at most once, but for the lines of a pass the
//   agent was killed in before it wrote its state;
// - nothing owed lost: every line written to a file a pass has seen (or to
//   its continuation through renames and copies) arrives, except those the
//   README lets go (`excuse` below names each);
// - nothing foreign read: no decoy's or forged line, nothing but the lines
//   of the sensor's files;
// - a quiet pass is cheap: a pass with nothing moved since the one before
//   lists no folder beyond what the glob itself lists.
// A failing sequence is shrunk by RapidCheck and printed as a row of
// rotation_habits.h.
#pragma once

#include <rapidcheck.h>
#include <rapidcheck/state.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/collection/glob.h"
#include "agent/platform/folder_listings.h"
#include "collection/rotation_habits.h"

namespace de::testing::model {

// The globs a sequence runs under: one name, a numbered chain, every ".log".
inline const std::vector<std::string>& globs() {
  static const std::vector<std::string> g = {"app.log", "app.log*", "*.log"};
  return g;
}

inline bool inGlob(int glob, const std::string& name) {
  switch (glob) {
    case 0: return name == "app.log";
    case 1: return name.rfind("app.log", 0) == 0;
    default: return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
  }
}

// The sensor's active files, rename targets and the other names a sequence uses.
inline const std::vector<std::string> kActive = {"app.log", "b.log"};
inline const std::vector<std::string> kTargets = {"app.log", "app.log.1", "app.log.2", "b.log",
                                                  "old.txt"};

// What generating a sequence needs to know of the folder.
struct mfile {
  bool partial = false;  // ends in a line the sensor has not finished
  int64_t size = 0;
  bool sensor = true;  // written by the sensor (not a decoy or another account's copy)
};

struct modelState {
  int glob = 0;
  bool header = false;
  std::map<std::string, int> names;            // regular names -> file
  std::map<std::string, std::string> symlinks;  // name -> target name
  std::map<int, mfile> files;
  int nextFile = 0;
  bool refusing = false;

  bool exists(const std::string& n) const { return names.count(n) || symlinks.count(n); }
  const mfile* at(const std::string& n) const {
    auto it = names.find(n);
    return it == names.end() ? nullptr : &files.at(it->second);
  }
  mfile* at(const std::string& n) {
    auto it = names.find(n);
    return it == names.end() ? nullptr : &files.at(it->second);
  }
  // A name leaves; its file goes with its last name.
  void drop(const std::string& n) {
    symlinks.erase(n);
    auto it = names.find(n);
    if (it == names.end()) return;
    const int f = it->second;
    names.erase(it);
    for (const auto& [_, g] : names) {
      if (g == f) return;
    }
    files.erase(f);
  }
  void add(const std::string& n, mfile f) {
    drop(n);
    files[nextFile] = f;
    names[n] = nextFile++;
  }
};

inline constexpr int64_t kLineBytes = 330;  // about an alertLine with its feed

// The system under test and the oracle's books, kept from the real folder.
struct world {
  rotationRig r;
  int glob = 0;
  std::function<std::vector<std::string>()> sent;  // every line delivered so far
  std::string row;                                 // the sequence as rig calls
  std::string failure;                             // the first broken promise

  std::set<uint64_t> seen;        // files (inodes) a pass listed, or copies of them
  std::set<int64_t> owed;         // lines in a seen file
  std::set<int64_t> offered;      // lines that existed at a pass the server accepted
  std::map<int64_t, int> extra;   // deliveries allowed beyond one
  std::set<int64_t> excused;      // owed lines the README lets go
  bool moved = true;              // the folder changed, or the agent started, since the last pass
  bool refusing = false;
  bool restarted = false;
  std::set<std::pair<std::string, uint64_t>> atLastPass;  // name and file at the last pass
  std::set<std::pair<std::string, uint64_t>> beforeStart;  // the same at the last pass before a start
  std::set<int64_t> atLastPassLines, atStart;  // lines in the folder then
  std::set<int64_t> repeatable;                // lines a restart may send again
  uint64_t passes = 0, quietPasses = 0;
  bool startsEachPass = false;

  std::string path(const std::string& n) const { return (r.dir / n).string(); }

  void note(const std::string& call) { row += "         " + call + "\n"; }
  void fail(const std::string& why) {
    if (failure.empty()) failure = why;
  }

  // The sensor's complete lines in a file, by number.
  std::vector<int64_t> linesIn(const std::string& name) const {
    std::vector<int64_t> out;
    std::string text = readText(path(name));
    size_t at = 0;
    while (true) {
      size_t feed = text.find('\n', at);
      if (feed == std::string::npos) break;
      if (text.compare(at, 7, "{\"seq\":") == 0) out.push_back(std::atoll(text.c_str() + at + 7));
      at = feed + 1;
    }
    return out;
  }

  std::map<int64_t, int> deliveries() const {
    std::map<int64_t, int> d;
    for (const std::string& l : sent()) {
      if (l.rfind("{\"seq\":", 0) == 0) d[std::atoll(l.c_str() + 7)]++;
    }
    return d;
  }

  static bool fileOf(const std::string& p, uint64_t& ino, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    ino = st.st_ino;
    return true;
  }

  std::vector<std::string> folder() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(r.dir)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Excuse: a file deleted before a pass could read its last lines (also the
  // oldest file of a numbered chain, or one a rename replaced) takes them
  // along. A line a pass with the server accepting could have read is not
  // excused.
  void leaving(const std::string& name) {
    struct stat st {};
    if (::lstat(path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
    const auto d = deliveries();
    std::vector<int64_t> lost;
    for (int64_t s : linesIn(name)) {
      if (!d.count(s) && !offered.count(s) && !excused.count(s)) lost.push_back(s);
    }
    seen.erase(st.st_ino);
    excuse(lost);
  }
  void allowAgain(const std::vector<int64_t>& again) {
    if (again.empty()) return;
    std::string list;
    for (int64_t s : again) {
      repeatable.insert(s);
      extra[s]++;
      list += (list.empty() ? "" : ", ") + std::to_string(s);
    }
    note("r.twice.insert({" + list + "});");
  }
  void excuse(const std::vector<int64_t>& lost) {
    if (lost.empty()) return;
    std::string list;
    for (int64_t s : lost) {
      excused.insert(s);
      list += (list.empty() ? "" : ", ") + std::to_string(s);
    }
    note("r.lost.insert({" + list + "});");
  }

  void beforePass() {
    // An agent started for each pass (the built program's --once) knows no
    // file by its identity: each pass is one after a restart.
    if (startsEachPass) markStart();
    std::set<std::pair<std::string, uint64_t>> now;
    for (const std::string& n : folder()) {
      uint64_t ino = 0;
      if (inGlob(glob, n) && fileOf(path(n), ino, true)) seen.insert(ino);
      if (fileOf(path(n), ino)) now.insert({n, ino});
    }
    // Excuse: after a restart, two rotated files that share their first 256
    // bytes and are both long enough cannot be told apart; the agent takes
    // neither and does what it did before: a rotated file (one under a new
    // name holding lines the folder held at the last pass before the
    // restart) outside the glob is not read, and one within it is read from
    // its start. Its unread lines may be lost, its others sent again. A new
    // file is no rotated file: nothing excuses taking it for one.
    if (restarted && sharedHeads()) {
      const auto d = deliveries();
      std::vector<int64_t> lost, again;
      for (const auto& [n, ino] : now) {
        if (beforeStart.count({n, ino})) continue;
        const std::vector<int64_t> in = linesIn(n);
        bool rotated = false;
        for (int64_t s : in) rotated = rotated || atStart.count(s);
        if (!rotated) continue;
        for (int64_t s : in) {
          if (!d.count(s) && !excused.count(s)) lost.push_back(s);
          if (d.count(s) && !repeatable.count(s)) again.push_back(s);
        }
      }
      excuse(lost);
      allowAgain(again);
    }
    for (const auto& [n, ino] : now) {
      if (!seen.count(ino)) continue;
      for (int64_t s : linesIn(n)) owed.insert(s);
    }
    if (!refusing) {
      for (const auto& [n, ino] : now) {
        for (int64_t s : linesIn(n)) offered.insert(s);
      }
    }
    atLastPass = now;
    atLastPassLines.clear();
    for (const auto& [n, ino] : now) {
      for (int64_t s : linesIn(n)) atLastPassLines.insert(s);
    }
  }

  // The agent starts again: what it may remember is what the last pass saw.
  void markStart() {
    if (!restarted) {
      beforeStart = atLastPass;
      atStart = atLastPassLines;
    }
    restarted = true;
  }

  bool sharedHeads() const {
    std::map<std::string, int> heads;
    for (const std::string& n : folder()) {
      uint64_t ino = 0;
      if (!fileOf(path(n), ino)) continue;
      std::string text = readText(path(n));
      if (text.size() >= 256 && ++heads[text.substr(0, 256)] > 1) return true;
    }
    return false;
  }

  // After each pass: nothing twice, nothing foreign.
  void afterPass(uint64_t listings, uint64_t globListings) {
    passes++;
    if (!moved) {
      quietPasses++;
      if (listings > globListings) {
        fail("a pass with nothing moved listed " + std::to_string(listings - globListings) +
             " folder(s)");
      }
    }
    moved = false;
    restarted = false;
    for (const auto& [s, n] : deliveries()) {
      const int allowed = 1 + (extra.count(s) ? extra[s] : 0);
      if (n > allowed) fail("line " + std::to_string(s) + " sent " + std::to_string(n) + " times");
    }
    for (const std::string& l : sent()) {
      if (l.rfind("{\"seq\":", 0) != 0 && l != sharedHeader()) {
        fail("a line of no sensor file was sent: " + l.substr(0, 24));
        break;
      }
    }
  }

  // At the end: everything owed arrived.
  void settle() {
    const auto d = deliveries();
    for (int64_t s : owed) {
      if (!d.count(s) && !excused.count(s)) {
        fail("line " + std::to_string(s) + " never sent");
        break;
      }
    }
  }
};

using cmd = rc::state::Command<modelState, world>;

// A command that does not fit the folder is drawn again. (RapidCheck's own
// precondition macro evaluates every operand of an &&, also after a null.)
inline void pre(bool fits) {
  RC_PRE(fits);
}

// A name drawn from a list, "" when none fits.
template <typename Pred>
std::string pick(const std::vector<std::string>& from, Pred ok) {
  std::vector<std::string> fit;
  for (const std::string& n : from) {
    if (ok(n)) fit.push_back(n);
  }
  if (fit.empty()) return "";
  return *rc::gen::elementOf(fit);
}

inline std::string q(const std::string& s) { return "\"" + s + "\""; }

// Appends k lines to an active file (short ones only once the file is past
// its head: a file under 256 bytes that grows is read again from its start).
struct writeLines : cmd {
  std::string name;
  int count;
  bool shortLines;
  explicit writeLines(const modelState& m)
      : name(pick(kActive, [&](const std::string& n) { return inGlob(m.glob, n); })),
        count(*rc::gen::inRange(1, 4)),
        shortLines(*rc::gen::weightedElement<bool>({{4, false}, {1, true}})) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!name.empty() && !m.symlinks.count(name));
    const mfile* f = m.at(name);
    pre(!f || (f->sensor && !f->partial));
    pre(!shortLines || (f && f->size >= 256));
  }
  void apply(modelState& m) const override {
    if (!m.at(name)) m.add(name, mfile{});
    mfile* f = m.at(name);
    if (m.header && f->size == 0) f->size += int64_t(sharedHeader().size()) + 1;
    f->size += count * (shortLines ? 12 : kLineBytes);
  }
  void run(const modelState& m, world& w) const override {
    if (!m.at(name)) w.moved = true;
    if (shortLines) {
      w.r.writeShort(name, count);
      w.note("r.writeShort(" + q(name) + ", " + std::to_string(count) + ");");
    } else {
      w.r.write(name, count);
      w.note("r.write(" + q(name) + ", " + std::to_string(count) + ");");
    }
  }
  void show(std::ostream& os) const override { os << "write " << name << " " << count; }
};

struct partialLine : cmd {
  std::string name;
  explicit partialLine(const modelState& m)
      : name(pick(kActive, [&](const std::string& n) { return inGlob(m.glob, n); })) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!name.empty() && !m.symlinks.count(name));
    const mfile* f = m.at(name);
    pre(!f || (f->sensor && !f->partial));
  }
  void apply(modelState& m) const override {
    if (!m.at(name)) m.add(name, mfile{});
    mfile* f = m.at(name);
    if (m.header && f->size == 0) f->size += int64_t(sharedHeader().size()) + 1;
    f->partial = true;
    f->size += kLineBytes - 21;
  }
  void run(const modelState& m, world& w) const override {
    if (!m.at(name)) w.moved = true;
    w.r.partial(name);
    w.note("r.partial(" + q(name) + ");");
  }
  void show(std::ostream& os) const override { os << "partial " << name; }
};

// The end of a partial line, in a file the glob lists: a file outside it is
// let go once a pass found nothing new in it (the README says so), so a line
// finished there later is not owed.
struct finishLine : cmd {
  std::string name;
  explicit finishLine(const modelState& m)
      : name(pick(kTargets, [&](const std::string& n) {
          const mfile* f = m.at(n);
          return inGlob(m.glob, n) && f && f->partial;
        })) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!name.empty() && inGlob(m.glob, name) && m.at(name) && m.at(name)->partial);
  }
  void apply(modelState& m) const override {
    m.at(name)->partial = false;
    m.at(name)->size += 21;
  }
  void run(const modelState&, world& w) const override {
    w.r.finish(name);
    w.note("r.finish(" + q(name) + ");");
  }
  void show(std::ostream& os) const override { os << "finish " << name; }
};

// A rename within the glob, out of it, or over an existing file (a file the
// sensor moved out of its glob does not come back into it).
struct renameFile : cmd {
  std::string from, to;
  explicit renameFile(const modelState& m)
      : from(pick(kTargets,
                  [&](const std::string& n) {
                    return inGlob(m.glob, n) && m.at(n) && m.at(n)->sensor;
                  })),
        to(*rc::gen::elementOf(kTargets)) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!from.empty() && from != to && inGlob(m.glob, from) && m.at(from) &&
           m.at(from)->sensor);
    pre(!m.symlinks.count(to));
  }
  void apply(modelState& m) const override {
    const int f = m.names.at(from);
    m.names.erase(from);
    m.drop(to);
    m.names[to] = f;
  }
  void run(const modelState& m, world& w) const override {
    w.moved = true;
    if (m.exists(to)) w.leaving(to);
    w.r.rename(from, to);
    w.note("r.rename(" + q(from) + ", " + q(to) + ");");
  }
  void show(std::ostream& os) const override { os << "rename " << from << " " << to; }
};

// Numbered rotation: app.log.k -> app.log.k+1, app.log -> app.log.1.
struct shiftChain : cmd {
  explicit shiftChain(const modelState&) {}
  void checkPreconditions(const modelState& m) const override {
    pre(m.at("app.log") != nullptr && m.at("app.log")->sensor);
    for (int k = 1; m.exists("app.log." + std::to_string(k)); k++) {
      pre(m.at("app.log." + std::to_string(k)) != nullptr);
    }
  }
  void apply(modelState& m) const override {
    int k = 1;
    while (m.exists("app.log." + std::to_string(k))) k++;
    for (; k > 1; k--) {
      const std::string a = "app.log." + std::to_string(k - 1), b = "app.log." + std::to_string(k);
      m.names[b] = m.names.at(a);
      m.names.erase(a);
    }
    m.names["app.log.1"] = m.names.at("app.log");
    m.names.erase("app.log");
  }
  void run(const modelState&, world& w) const override {
    w.moved = true;
    w.r.shift("app.log");
    w.note("r.shift(\"app.log\");");
  }
  void show(std::ostream& os) const override { os << "shift"; }
};

// Copy and truncate (the copy in the glob or not), or a copy alone, of a file
// the glob lists: a file the sensor moved out of its glob is not copied back.
struct copyFile : cmd {
  std::string from, to;
  bool truncate;
  explicit copyFile(const modelState& m)
      : from(pick(kActive,
                  [&](const std::string& n) {
                    return inGlob(m.glob, n) && m.at(n) && m.at(n)->sensor;
                  })),
        truncate(*rc::gen::weightedElement<bool>({{4, true}, {1, false}})) {
    to = truncate ? *rc::gen::elementOf(kTargets) : std::string("app.bak");
  }
  void checkPreconditions(const modelState& m) const override {
    pre(!from.empty() && inGlob(m.glob, from) && m.at(from) && m.at(from)->sensor &&
        !m.exists(to));
  }
  void apply(modelState& m) const override {
    mfile copy = *m.at(from);
    copy.sensor = truncate;
    m.add(to, copy);
    if (truncate) *m.at(from) = mfile{};
  }
  void run(const modelState&, world& w) const override {
    w.moved = true;
    uint64_t ino = 0;
    const bool wasSeen = world::fileOf(w.path(from), ino) && w.seen.count(ino);
    if (truncate) {
      w.r.copyTruncate(from, to);
      w.note("r.copyTruncate(" + q(from) + ", " + q(to) + ");");
      // The copy carries on the file a pass saw.
      if (wasSeen && world::fileOf(w.path(to), ino)) w.seen.insert(ino);
    } else {
      w.r.copy(from, to);
      w.note("r.copy(" + q(from) + ", " + q(to) + ");");
    }
  }
  void show(std::ostream& os) const override {
    os << (truncate ? "copyTruncate " : "copy ") << from << " " << to;
  }
};

struct removeName : cmd {
  std::string name;
  explicit removeName(const modelState& m)
      : name(pick({"app.log", "app.log.1", "app.log.2", "app.log.3", "b.log", "old.txt",
                   "latest.log"},
                  [&](const std::string& n) { return m.exists(n); })) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!name.empty() && m.exists(name));
  }
  void apply(modelState& m) const override { m.drop(name); }
  void run(const modelState&, world& w) const override {
    w.moved = true;
    w.leaving(name);
    w.r.remove(name);
    w.note("r.remove(" + q(name) + ");");
  }
  void show(std::ostream& os) const override { os << "remove " << name; }
};

// The sensor's own `latest` link to its active file, hard or symbolic.
struct linkLatest : cmd {
  std::string target;
  bool hard;
  explicit linkLatest(const modelState& m)
      : target(pick(kActive, [&](const std::string& n) { return m.at(n) && m.at(n)->sensor; })),
        hard(*rc::gen::arbitrary<bool>()) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!target.empty() && m.at(target) && !m.exists("latest.log"));
  }
  void apply(modelState& m) const override {
    if (hard) {
      m.names["latest.log"] = m.names.at(target);
    } else {
      m.symlinks["latest.log"] = target;
    }
  }
  void run(const modelState&, world& w) const override {
    w.moved = true;
    if (hard) {
      w.r.link(target, "latest.log");
      w.note("r.link(" + q(target) + ", \"latest.log\");");
    } else {
      w.r.symlink(target, "latest.log");
      w.note("r.symlink(" + q(target) + ", \"latest.log\");");
    }
  }
  void show(std::ostream& os) const override {
    os << (hard ? "link " : "symlink ") << target << " latest.log";
  }
};

// A file of the same owner sharing the header, outside every glob.
struct decoyFile : cmd {
  explicit decoyFile(const modelState&) {}
  void checkPreconditions(const modelState& m) const override { pre(!m.exists("keep.txt")); }
  void apply(modelState& m) const override {
    mfile f;
    f.sensor = false;
    f.size = 400 * 3;
    m.add("keep.txt", f);
  }
  void run(const modelState&, world& w) const override {
    w.moved = true;
    w.r.decoy("keep.txt", 3);
    w.note("r.decoy(\"keep.txt\", 3);");
  }
  void show(std::ostream& os) const override { os << "decoy keep.txt"; }
};

// Another account's copy of an active file, with a forged line, outside
// every glob.
struct foreignCopy : cmd {
  std::string from;
  explicit foreignCopy(const modelState& m)
      : from(pick(kActive, [&](const std::string& n) { return m.at(n) && m.at(n)->sensor; })) {}
  void checkPreconditions(const modelState& m) const override {
    pre(!from.empty() && m.at(from) && !m.exists("stolen.txt"));
  }
  void apply(modelState& m) const override {
    mfile f = *m.at(from);
    f.sensor = false;
    m.add("stolen.txt", f);
  }
  void run(const modelState&, world& w) const override {
    w.moved = true;
    w.r.foreignCopy(from, "stolen.txt");
    w.note("r.foreignCopy(" + q(from) + ", \"stolen.txt\");");
  }
  void show(std::ostream& os) const override { os << "foreignCopy " << from; }
};

struct serverRefuses : cmd {
  bool refuse;
  explicit serverRefuses(const modelState& m) : refuse(!m.refusing) {}
  void checkPreconditions(const modelState& m) const override { pre(refuse != m.refusing); }
  void apply(modelState& m) const override { m.refusing = refuse; }
  void run(const modelState&, world& w) const override {
    w.refusing = refuse;
    w.r.refuse(refuse);
    w.note(std::string("r.refuse(") + (refuse ? "true" : "false") + ");");
  }
  void show(std::ostream& os) const override { os << (refuse ? "refuse" : "accept"); }
};

struct onePass : cmd {
  explicit onePass(const modelState&) {}
  void run(const modelState&, world& w) const override {
    w.r.pass();
    w.note("r.pass();");
  }
  void show(std::ostream& os) const override { os << "pass"; }
};

struct restartAgent : cmd {
  explicit restartAgent(const modelState&) {}
  void run(const modelState&, world& w) const override {
    w.r.restart();
    w.moved = true;
    w.markStart();
    w.note("r.restart();");
  }
  void show(std::ostream& os) const override { os << "restart"; }
};

struct crashAgent : cmd {
  explicit crashAgent(const modelState&) {}
  void run(const modelState&, world& w) const override {
    w.r.crash();
    w.moved = true;
    w.markStart();
    w.note("r.crash();");
  }
  void show(std::ostream& os) const override { os << "crash"; }
};

inline auto commands(const modelState& m) {
  return rc::state::gen::commands(
      m, [](const modelState& s) {
        return rc::state::gen::execOneOfWithArgs<
            writeLines, writeLines, writeLines, partialLine, finishLine, renameFile, renameFile,
            shiftChain, shiftChain, copyFile, copyFile, removeName, linkLatest, decoyFile,
            foreignCopy, serverRefuses, onePass, onePass, onePass, onePass, restartAgent,
            crashAgent>()(s);
      });
}

// The row to paste into the habit table for a failing sequence.
inline std::string habitRow(const world& w, bool header, uint64_t seed) {
  std::string name;
  for (char c : w.failure) {
    if (c == '"' || c == '\\') name += '\\';
    name += c;
  }
  std::ostringstream os;
  os << "      // found by the rotation model, seed " << seed << "\n"
     << "      {\"model: " << name << "\", " << q(globs()[w.glob]) << ", "
     << (header ? "true" : "false") << ",\n"
     << "       [](rotationRig& r) {\n"
     << w.row << "       }},\n";
  return os.str();
}

}  // namespace de::testing::model
