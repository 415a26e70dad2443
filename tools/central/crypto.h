// Hashing, HMAC and randomness for the central server, on OpenSSL directly:
// the server checks signatures with its own code so that a fault in the
// agent's signing cannot hide behind a shared implementation.
#pragma once

#include <string>
#include <string_view>

namespace de::central {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);
// HMAC-SHA256 keyed with the bytes of key, as 64 lowercase hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);
// Compares without an early exit, so the time taken says nothing about where
// two texts of the same length differ.
bool equalConstantTime(std::string_view a, std::string_view b);
// n cryptographically random bytes as 2n lowercase hexadecimal digits.
std::string randomHex(size_t n);
// The first 16 hexadecimal digits of the token's SHA-256: names an
// installation token in the database without storing it.
std::string tokenID(std::string_view token);

}  // namespace de::central
