// contact.json in the state folder: when the agent last reached the server
// and when it last failed to, and which of the two came last ("failing"),
// overall and per source, for a local status reader. The log cannot answer
// that on a quiet machine (heartbeats and command polls log nothing), and a
// file rewritten every cycle would wear the disk for nothing: it is written
// when what it shows changes, and once a minute otherwise so that a reader
// can tell the agent is alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/error.h"
#include "agent/protocol/contact_log.h"

namespace de::runtime {

enum class outcome { none, ok, failing };

// One source's uploads and reads.
struct sourceContact {
  double ok = 0;      // last upload or heartbeat accepted
  double failed = 0;  // last upload or read failure
  std::string error;  // its text
  outcome latest = outcome::none;
};

// What a reader would see change: the overall outcome, and each source's
// outcome with its error text.
struct contactShape {
  outcome overall = outcome::none;
  std::map<std::string, std::pair<outcome, std::string>> sources;
  bool operator==(const contactShape&) const = default;
};

struct contactFile {
  std::string path;
  // Shared with the link, which notes every exchange in it.
  std::shared_ptr<protocol::contactLog> overall = std::make_shared<protocol::contactLog>();
  std::map<std::string, sourceContact> sources;  // source key -> its record
  contactShape shown;                            // as last written
  std::optional<std::chrono::steady_clock::time_point> writtenAt;
};

// The members of the file that do not change from write to write.
struct contactHeader {
  double interval = 0;
  int64_t pid = 0;
  double started = 0;
};

// The file for the state folder, listing the given source keys from the start.
contactFile openContactFile(const std::string& stateDir, const std::vector<std::string>& keys);

// An upload or heartbeat of the source, accepted when err is ok.
void noteUpload(contactFile& f, const std::string& key, const error& err, double now);
// A file of the source that could not be read.
void noteReadFailure(contactFile& f, const std::string& key, const std::string& text, double now);

contactShape shapeOf(const contactFile& f);

// The file's bytes as of `written` (Unix seconds).
std::string encodeContact(const contactFile& f, const contactHeader& h, double written);

// True when the shape changed since the last write, or a minute has passed
// since it (or nothing was written yet).
bool contactDue(const contactFile& f, std::chrono::steady_clock::time_point now);

// Writes the file when due. A failed write is tried again next time, and
// is otherwise ignored like the other state files.
void recordContact(contactFile& f, const contactHeader& h, double written,
                   std::chrono::steady_clock::time_point now);

}  // namespace de::runtime
