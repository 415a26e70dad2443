#include "agent/protocol/replies.h"

#include "agent/json/value.h"

namespace de::protocol {

namespace {

// The key id travels in the X-Nydo-Key header of every signed request and in
// the log. One holding a control character cannot be sent as a header (or
// would split the request), so every exchange with it would fail while no
// 401 ever came to clear it from keys.json: such a key is refused up front.
bool sendableKeyID(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<key> decodeKeyReply(std::string_view body) {
  json::document doc;
  if (!doc.parse(body)) return nullptr;
  // The reply body is the key record itself; members it does not name are
  // ignored, so a reply that wraps the record elsewhere has no key id.
  json::value obj = doc.root();
  if (!obj.isObject()) return nullptr;
  json::decoder d;
  auto k = std::make_shared<key>();
  d.text(obj, "key_id", k->KeyID);
  d.text(obj, "secret", k->Secret);
  d.number(obj, "expires", k->Expires);
  d.text(obj, "agent_id", k->AgentID);
  // A half-typed reply is not trusted even when it names a key id: the
  // secret beside it may be just as wrong.
  if (d.failed || !sendableKeyID(k->KeyID)) return nullptr;
  return k;
}

ingestReply decodeIngestReply(std::string_view body) {
  ingestReply r;
  json::document doc;
  if (!doc.parse(body)) return r;
  // Each member stands alone: one of the wrong type does not void the other.
  json::decoder d;
  d.integer(doc.root(), "accepted", r.accepted);
  d.number(doc.root(), "key_expires", r.keyExpires);
  return r;
}

}  // namespace de::protocol
