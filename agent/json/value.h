// JSON reading: whole-text validation into a read-only value tree.
//
// A `document` owns the parsed tree; a `value` is a cheap handle into it and
// is valid until the document is parsed again or destroyed. Numbers are held
// as doubles (with the integer literal kept when the text was a whole number
// that fits 64 bits). Strings that hold bytes which are not valid UTF-8 still
// decode, each bad byte read as U+FFFD. In an object with a repeated key the
// later value counts. The parser behind this is an implementation detail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace de::json {

enum class kind : uint8_t { null, boolean, number, string, array, object };

struct node;

class value {
 public:
  value() = default;
  explicit value(const node* n) : nodePtr(n) {}

  // False for the result of a lookup that found nothing.
  bool present() const { return nodePtr != nullptr; }
  // Absent values read as null.
  kind type() const;
  bool isNull() const { return type() == kind::null; }
  bool isObject() const { return type() == kind::object; }
  bool isArray() const { return type() == kind::array; }
  bool isString() const { return type() == kind::string; }
  bool isNumber() const { return type() == kind::number; }
  bool isBool() const { return type() == kind::boolean; }

  bool asBool() const;
  double asNumber() const;
  // True when the number was written as an integer literal within int64.
  bool isInteger() const;
  int64_t asInt() const;
  std::string_view asString() const;

  // Elements of an array or members of an object.
  size_t size() const;
  value at(size_t i) const;
  std::string_view keyAt(size_t i) const;

  // Member lookup by exact name; the later of repeated names wins.
  value find(std::string_view name) const;
  // Member lookup ignoring ASCII letter case, as records are decoded.
  value findFold(std::string_view name) const;

 private:
  const node* nodePtr = nullptr;
};

// Bytes that must be readable after the text given to parsePadded.
constexpr size_t kPadding = 64;

class document {
 public:
  document();
  ~document();
  document(const document&) = delete;
  document& operator=(const document&) = delete;
  document(document&&) noexcept;
  document& operator=(document&&) noexcept;

  // Parses one whole JSON text; false when it is not well-formed as a whole
  // (trailing text, a number beyond the range of a double, and so on).
  bool parse(std::string_view text);
  // The same for text followed by kPadding readable bytes: parsed in place.
  bool parsePadded(std::string_view text);
  value root() const;

 private:
  struct impl;
  std::unique_ptr<impl> state;
};

// Reads members of an object into record fields with the decoding rules:
// names matched without regard to letter case; a missing member or null
// leaves the field as it is; a member of the wrong type leaves the field at
// its zero value and marks the decoding failed while the rest is still read.
struct decoder {
  bool failed = false;

  void text(value obj, std::string_view name, std::string& field);
  void number(value obj, std::string_view name, double& field);
  // Accepts only integer literals within int64.
  void integer(value obj, std::string_view name, int64_t& field);
  void flag(value obj, std::string_view name, bool& field);
  // The member if it is an object (or null, which reads as absent);
  // marks the decoding failed for any other type.
  value object(value obj, std::string_view name);
  value array(value obj, std::string_view name);
};

}  // namespace de::json
