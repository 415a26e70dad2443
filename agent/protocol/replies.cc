#include "agent/protocol/replies.h"

#include "agent/json/value.h"

namespace de::protocol {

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
  // A key id that cannot be sent in a request header would fail every
  // exchange while no refusal ever came to clear it: unusable, like an empty one.
  if (d.failed || k->KeyID.empty() || !sendableKeyID(k->KeyID)) return nullptr;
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
