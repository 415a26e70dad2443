// An error value: operations that can fail return one next to their result.
// Empty means success; the message is the text shown to the operator.
#pragma once

#include <string>
#include <utility>

namespace de {

struct error {
  bool failed = false;
  std::string message;

  static error of(std::string text) { return error{true, std::move(text)}; }
  explicit operator bool() const { return failed; }
};

}  // namespace de
