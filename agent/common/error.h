// An error value: operations that can fail return one, alone or next to
// their result. ok() means success; otherwise the message is the text shown
// to the operator. The type is [[nodiscard]]: a caller that lets a failure
// pass on purpose says so with ignore(), where a reader sees it.
#pragma once

#include <string>
#include <utility>

namespace de {

struct [[nodiscard]] error {
  bool failed = false;
  std::string message;

  static error of(std::string text) { return error{true, std::move(text)}; }
  bool ok() const { return !failed; }
  // The failure is not acted on here; the call site's comment says why.
  void ignore() const {}
};

}  // namespace de
