// The sensor's rotation habits as one table, run by the Linux suite (the
// agent's own pass and upload against a server on 127.0.0.1) and by the
// Windows suite under Wine (the same pass over the Windows platform layer).
// Each habit writes numbered alert lines longer than the 256 bytes of a head
// signature, rotates the file the way a sensor does, with passes in between,
// and the run checks that every line reached the server exactly once,
// except the lines a habit names as lost (deleted before a pass read them),
// and that no line of a decoy file was ever sent. Some habits need what not
// every platform's suite can make (a symbolic link, a file of another
// account); a suite that cannot runs the others.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace de::testing {

// A line of the sensor: its number, padded past a head signature's length.
inline std::string alertLine(int64_t seq, const std::string& kind = "seq") {
  return "{\"" + kind + "\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(300, 'p') + "\"}";
}

// A first line that several files share: their first 256 bytes are equal.
inline std::string sharedHeader() {
  return "{\"header\":\"" + std::string(300, 'h') + "\"}";
}

// What a habit acts on.
struct rotationRig {
  std::filesystem::path dir;      // the alerts folder
  std::function<void()> pass;     // one collection pass of the agent
  std::function<void()> restart;  // the agent stopped and started again
  bool header = false;     // new files start with the shared header
  int64_t next = 0;        // the next line's number
  std::set<int64_t> lost;  // lines allowed to be missing
  int64_t decoys = 0;      // lines of decoy and forged files written
  // Where a suite has them: the server refusing uploads (true) or accepting
  // them again, and the agent killed between an accepted upload and its
  // state write (a pass, then the state it started from reloaded).
  std::function<void(bool)> refuse;
  std::function<void()> crash;
  std::set<int64_t> twice;  // lines allowed a second delivery (sent by a crashed pass)
  // Gives the entry (a link itself, not what it points to) to another
  // account; unset where the suite cannot.
  std::function<void(const std::string&)> ownByOther;

  // Appends count lines to the file, the header first when it is new.
  void write(const std::string& name, int count) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    if (header && out.tellp() == 0) out << sharedHeader() << '\n';
    for (int i = 0; i < count; i++) out << alertLine(next++) << '\n';
  }
  // A file that shares the header and is longer, but holds other lines.
  void decoy(const std::string& name, int count) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    out << sharedHeader() << '\n';
    for (int i = 0; i < count; i++) out << alertLine(decoys++, "decoy") << "  \n";
  }
  void rename(const std::string& from, const std::string& to) {
    std::filesystem::rename(dir / from, dir / to);
  }
  // The file under a second name as well, as a move by link and unlink
  // leaves it for a while.
  void link(const std::string& from, const std::string& to) {
    std::filesystem::create_hard_link(dir / from, dir / to);
  }
  void copyTruncate(const std::string& from, const std::string& copy) {
    std::filesystem::copy_file(dir / from, dir / copy);
    std::filesystem::resize_file(dir / from, 0);
  }
  // Numbered rotation: name.k -> name.k+1 for the k present, name -> name.1.
  void shift(const std::string& name) {
    int k = 1;
    while (std::filesystem::exists(dir / (name + "." + std::to_string(k)))) k++;
    for (; k > 1; k--) rename(name + "." + std::to_string(k - 1), name + "." + std::to_string(k));
    rename(name, name + ".1");
  }
  // Lines shorter than a head signature, for a file already past its head.
  void writeShort(const std::string& name, int count) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    for (int i = 0; i < count; i++) out << "{\"seq\":" << next++ << "}\n";
  }
  // A line the sensor has begun (the header first when the file is new),
  // and its end, written later.
  void partial(const std::string& name) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    if (header && out.tellp() == 0) out << sharedHeader() << '\n';
    const std::string line = alertLine(next++);
    out << line.substr(0, line.size() - 20);
  }
  void finish(const std::string& name) {
    std::ofstream(dir / name, std::ios::binary | std::ios::app) << std::string(17, 'p') << "\"}\n";
  }
  void remove(const std::string& name) { std::filesystem::remove(dir / name); }
  void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(dir / from, dir / to);
  }
  // The sensor's own link to its active file (the target named relatively).
  void symlink(const std::string& target, const std::string& name) {
    std::filesystem::create_symlink(target, dir / name);
  }
  // A copy kept by another account (nobody), with count forged lines added.
  void foreignCopy(const std::string& from, const std::string& to, int count = 1) {
    std::filesystem::copy_file(dir / from, dir / to);
    std::ofstream out(dir / to, std::ios::binary | std::ios::app);
    for (int i = 0; i < count; i++) out << alertLine(decoys++, "forged") << '\n';
    out.close();
    std::filesystem::permissions(dir / to, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    if (ownByOther) ownByOther((dir / to).string());
  }
  // A name in the folder that another account made, pointing to a file of
  // forged lines outside it that only the agent's account may read.
  void foreignLink(const std::string& name, int count) {
    const std::filesystem::path target = dir.parent_path() / ("private-" + name);
    std::ofstream out(target, std::ios::binary);
    for (int i = 0; i < count; i++) out << alertLine(decoys++, "forged") << '\n';
    out.close();
    std::filesystem::permissions(
        target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(target, dir / name);
    if (ownByOther) ownByOther((dir / name).string());
  }
  void truncate(const std::string& name) { std::filesystem::resize_file(dir / name, 0); }
  // The lines still in a file that is about to be deleted.
  void loseUnread(int64_t from) {
    for (int64_t s = from; s < next; s++) lost.insert(s);
  }
};

// What a habit needs beyond files and renames.
enum habitNeeds : unsigned {
  kPlain = 0,
  kSymlinks = 1,      // symbolic links
  kOtherAccount = 2,  // files and links owned by another account
};

struct rotationHabit {
  const char* name;
  const char* glob;  // in the alerts folder
  bool header;       // files start with the shared header
  std::function<void(rotationRig&)> act;
  unsigned needs = kPlain;
};

inline const std::vector<rotationHabit>& rotationHabits() {
  static const std::vector<rotationHabit> habits = {
      {"renamed out of the glob, new file created", "app.log", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);  // after the last pass, before the rename
         r.rename("app.log", "app.log.1");
         r.write("app.log", 4);
         r.pass();
       }},
      {"renamed within the glob, new file created", "app.log*", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.rename("app.log", "app.log.1");
         r.write("app.log", 4);
         r.pass();
       }},
      {"copy and truncate, copy not matched", "app.log", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.copyTruncate("app.log", "app.log.1");
         r.write("app.log", 2);
         r.pass();
       }},
      {"copy and truncate, copy matched", "app.log*", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.copyTruncate("app.log", "app.log.1");
         r.write("app.log", 2);
         r.pass();
       }},
      {"copy and truncate, file past its old offset again by the next pass", "app.log", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.copyTruncate("app.log", "app.log.1");
         r.write("app.log", 12);
         r.pass();
       }},
      {"a 200-line file renamed to another name the glob matches", "*.log", false,
       [](rotationRig& r) {
         r.write("app.log", 200);
         r.pass();
         r.rename("app.log", "old.log");
         r.pass();
       }},
      {"three numbered rotations in a row, a pass after each", "app.log*", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         for (int i = 0; i < 3; i++) {
           r.write("app.log", 2);
           r.shift("app.log");
           r.write("app.log", 3);
           r.pass();
         }
       }},
      {"two numbered rotations between two passes", "app.log*", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 2);
         r.shift("app.log");
         r.write("app.log", 3);
         r.shift("app.log");
         r.write("app.log", 3);
         r.pass();
       }},
      // What a pass sees when the file is renamed while it looks at the
      // folder: one file under two names the glob matches.
      {"moved by a link and an unlink, a pass seeing it under both names", "app.log*", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.link("app.log", "app.log.1");
         r.pass();
         r.write("app.log", 2);
         std::filesystem::remove(r.dir / "app.log");
         r.write("app.log", 4);
         r.pass();
       }},
      {"agent stopped, file renamed out of the glob with unread lines, agent started", "app.log",
       false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.rename("app.log", "app.log.1");
         r.write("app.log", 4);
         r.restart();
         r.pass();
       }},
      {"agent stopped, file copied and truncated, agent started", "app.log", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.copyTruncate("app.log", "app.log.1");
         r.write("app.log", 2);
         r.restart();
         r.pass();
       }},
      // Files that share their first 256 bytes are not taken for one another.
      {"shared head: the renamed file deleted, an older file with the same head left", "app.log",
       true,
       [](rotationRig& r) {
         r.decoy("app.log.0", 40);
         r.write("app.log", 5);
         r.pass();
         const int64_t unread = r.next;
         r.write("app.log", 3);
         r.loseUnread(unread);
         std::filesystem::remove(r.dir / "app.log");
         r.write("app.log", 4);
         r.pass();
       }},
      {"shared head: copy and truncate beside an older, longer file with the same head", "app.log",
       true,
       [](rotationRig& r) {
         r.decoy("app.log.0", 40);
         r.write("app.log", 5);
         r.pass();
         r.write("app.log", 3);
         r.copyTruncate("app.log", "app.log.1");
         r.write("app.log", 4);
         r.pass();
       }},
      {"shared head: two live files, one rotated within the glob", "*.log*", true,
       [](rotationRig& r) {
         r.write("a.log", 5);
         r.write("b.log", 6);
         r.pass();
         r.write("a.log", 3);
         r.write("b.log", 2);
         r.copyTruncate("a.log", "a.log.1");
         r.write("a.log", 2);
         r.write("b.log", 1);
         r.pass();
       }},
      // Outages and restarts around a rotation.
      {"server refusing: renamed out of the glob, then two numbered rotations before the next pass",
       "app.log", false,
       [](rotationRig& r) {
         r.write("app.log", 3);
         r.pass();
         r.refuse(true);
         r.write("app.log", 1);
         r.rename("app.log", "app.log.1");
         r.write("app.log", 0);
         r.pass();
         for (int i = 0; i < 2; i++) {
           r.shift("app.log");
           r.write("app.log", 0);
         }
         r.write("app.log", 1);
         r.pass();
         r.refuse(false);
         r.pass();
       }},
      {"server refusing from the start: copy and truncate, copy not matched", "app.log", false,
       [](rotationRig& r) {
         r.refuse(true);
         r.write("app.log", 3);
         r.pass();
         r.copyTruncate("app.log", "app.log.1");
         r.write("app.log", 1);
         r.refuse(false);
         r.pass();
       }},
      {"server refusing from the start: copy and truncate, a pass sees the file empty", "app.log",
       false,
       [](rotationRig& r) {
         r.refuse(true);
         r.write("app.log", 3);
         r.pass();
         r.copyTruncate("app.log", "app.log.1");
         r.pass();
         r.write("app.log", 1);
         r.refuse(false);
         r.pass();
       }},
      {"shared head: agent stopped, file deleted, a new one with lines of the same length, agent "
       "started",
       "*.log", true,
       [](rotationRig& r) {
         r.write("a.log", 2);
         r.pass();
         r.restart();
         std::filesystem::remove(r.dir / "a.log");
         r.write("b.log", 2);
         r.pass();
       }},
      // Links and other accounts' files in the folder.
      {"the sensor's own link to the active file, rotated by rename", "*.json", false,
       [](rotationRig& r) {
         r.write("alerts.json", 5);
         r.pass();
         r.symlink("alerts.json", "latest.json");
         r.write("alerts.json", 1);
         r.pass();
         r.write("alerts.json", 3);
         r.rename("alerts.json", "alerts.json.1");
         r.write("alerts.json", 2);
         r.pass();
         r.write("alerts.json", 1);
         r.pass();
       },
       kSymlinks},
      {"another account's link in the folder to a file only the agent may read", "*.json", false,
       [](rotationRig& r) {
         r.write("alerts.json", 2);
         r.foreignLink("zz.json", 3);
         r.pass();
         r.write("alerts.json", 1);
         r.pass();
       },
       kSymlinks | kOtherAccount},
      // A sensor that runs as an ordinary account: after a restart its
      // rotated file is still followed, and only as far as its own files go.
      {"a sensor not run as an administrator: renamed out of the glob, agent restarted",
       "app.log", false,
       [](rotationRig& r) {
         r.write("app.log", 5);
         r.ownByOther((r.dir / "app.log").string());
         r.pass();
         r.write("app.log", 3);
         r.rename("app.log", "app.log.1");
         r.write("app.log", 4);
         r.ownByOther((r.dir / "app.log").string());
         r.restart();
         r.pass();
       },
       kOtherAccount},
      {"another account's copy beside the file, copy and truncate", "alerts.json", false,
       [](rotationRig& r) {
         r.write("alerts.json", 5);
         r.pass();
         r.write("alerts.json", 5);
         r.foreignCopy("alerts.json", "alerts.copy", 1);
         r.copyTruncate("alerts.json", "alerts.json.1");
         r.write("alerts.json", 2);
         r.pass();
       },
       kOtherAccount},
      {"another account's copy outside the glob with a forged line, file truncated", "alerts.json",
       false,
       [](rotationRig& r) {
         r.write("alerts.json", 5);
         r.pass();
         r.foreignCopy("alerts.json", "decoy.txt", 1);
         r.truncate("alerts.json");
         r.write("alerts.json", 2);
         r.pass();
       },
       kOtherAccount},
  };
  return habits;
}

// Runs every habit the suite can make (offers: habitNeeds bits) in a fresh
// folder, each through its own rig as made by setUp, and checks what was
// sent. sent gives the lines the server accepted since setUp.
inline void runRotationHabits(const std::function<rotationRig(const rotationHabit&)>& setUp,
                              const std::function<std::vector<std::string>()>& sent,
                              unsigned offers = kPlain) {
  for (const rotationHabit& h : rotationHabits()) {
    if ((h.needs & ~offers) != 0) continue;
    SCOPED_TRACE(h.name);
    rotationRig r = setUp(h);
    r.header = h.header;
    h.act(r);
    r.pass();  // a quiet pass after the habit changes nothing
    std::map<int64_t, int> seen;
    int decoysSent = 0;
    for (const std::string& line : sent()) {
      if (line.rfind("{\"seq\":", 0) == 0) seen[std::atoll(line.c_str() + 7)]++;
      if (line.rfind("{\"decoy\":", 0) == 0 || line.rfind("{\"forged\":", 0) == 0) decoysSent++;
    }
    for (int64_t s = 0; s < r.next; s++) {
      const int want = r.lost.count(s) ? 0 : 1;
      const int got = seen.count(s) ? seen[s] : 0;
      if (got == 2 && r.twice.count(s)) continue;
      EXPECT_EQ(got, want) << "line " << s << " of " << r.next;
    }
    EXPECT_EQ(decoysSent, 0);
  }
}

}  // namespace de::testing
