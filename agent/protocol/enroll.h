// Enrollment and key rotation: the machine trades the client's installation
// token for its own signing key, keeps it in the key store (keys.json), and
// replaces it before it runs out. Tokens whose enrollment the server does not
// offer (404) are remembered in the store's legacy set for the rest of the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/protocol/exchange.h"
#include "agent/protocol/key_store.h"

namespace de::protocol {

// The enrollment body: host, version and the identity members, compact, in
// byte order of the names.
std::string enrollPayload(const centralLink& link);

// Enrolls the machine with the token. On success the key is already in the
// store under tid(token) and keys.json is rewritten; null otherwise (after a
// 404 the token is in the legacy set).
std::shared_ptr<key> enroll(const centralLink& link, keyStore& store, std::string_view token);

// Asks for a key to replace `current`, the token's key now in use. Failures
// are silent and leave `current` in the store.
void rotate(const centralLink& link, keyStore& store, std::string_view token, const key& current);

// The handling of a rotation's reply, apart from the exchange: a 200 with a
// usable key replaces the token's entry and saves keys.json; anything else
// changes nothing.
void rotationReplied(keyStore& store, std::string_view token, int status, std::string_view body);

}  // namespace de::protocol
