// Enrollment, rotation and ingest replies come from the network: any bytes
// must decode without harm, and a rotation reply that is not a usable key
// must leave the key in use where it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/http/client.h"
#include "agent/json/writer.h"
#include "agent/machine/identity.h"
#include "agent/protocol/enroll.h"
#include "agent/protocol/replies.h"

namespace {

// Log lines of successful rotations are of no interest here.
[[maybe_unused]] const bool quiet = [] {
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) dup2(fd, 1);
  return true;
}();

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  (void)de::protocol::decodeIngestReply(body);

  std::shared_ptr<de::protocol::key> k = de::protocol::decodeKeyReply(body);
  if (k) {
    // What is accepted can be sent in a request header as it is.
    check(!k->KeyID.empty() && k->KeyID.size() <= de::http::kMaxHeaderValue);
    check(k->KeyID.front() != ' ' && k->KeyID.back() != ' ');
    for (char ch : k->KeyID) check(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
    // What was accepted reads back the same once written as the server would.
    std::string again;
    de::json::objectWriter w(again);
    w.str("key_id", k->KeyID);
    w.str("secret", k->Secret);
    w.number("expires", k->Expires);
    w.str("agent_id", k->AgentID);
    w.close();
    auto back = de::protocol::decodeKeyReply(again);
    check(back && back->KeyID == k->KeyID && back->Secret == k->Secret &&
          back->AgentID == k->AgentID && back->Expires == k->Expires);
  }

  // A state folder that cannot be created: saving fails silently, as it may.
  de::protocol::keyStore store;
  store.path = "/proc/de-replies-fuzz/none/keys.json";
  const std::string token = "nydo_fuzz_token";
  auto current = std::make_shared<de::protocol::key>(de::protocol::key{"K1", "s", 1, "a"});
  store.keys[de::machine::tid(token)] = current;
  de::protocol::rotationReplied(store, token, 200, body);
  check(store.keys.size() == 1);
  const std::shared_ptr<de::protocol::key>& now = store.keys[de::machine::tid(token)];
  check(now && (now == current || now->KeyID == k->KeyID));
  if (!k) check(now == current);
  return 0;
}
