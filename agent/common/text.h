// Small text helpers shared by every subsystem: Unicode white-space trimming,
// byte cuts for messages, lowercase hex, ASCII case folding, percent escapes,
// and the printf-like message format (%s text, %d integer, %v error text or
// true/false, %q quoted text, %% percent).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace de {

// Trims characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 stop the trimming like any other character.
std::string_view trimSpace(std::string_view s);

// True when s holds a NUL byte: the operating system would end the text there
// and act on another name than the one given.
inline bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Trims, then keeps at most n bytes (a cut may split a multi-byte character).
std::string cutTrimmed(std::string_view s, size_t n);

std::string hexLower(const unsigned char* data, size_t n);

// True when a and b differ at most in the letter case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);

// Appends s with every byte for which keep() is false written as %XX
// (uppercase hex).
void appendPercentEncoded(std::string& out, std::string_view s, bool (*keep)(unsigned char));

// The value of one hexadecimal digit (either case), or -1.
int hexValue(char c);

// Decodes %XX escapes into out. False when an escape is malformed ("%",
// "%4", "%zz"); out then holds what was decoded before it.
bool percentDecode(std::string_view escaped, std::string& out);

// The shortest text of a number as values are shown in messages and
// filters: exponent form when the decimal exponent is below -4 or 6 or more.
std::string formatNumber(double d);

// A text that came from outside (a file name, a server's text, a command's
// output, a request path) made fit for one log line: C0 control bytes, DEL
// and the C1 controls (U+0080-U+009F) are written as \xHH or \u00HH, so no
// such text can end a line, forge the next one or drive an operator's
// terminal; everything else, Portuguese included, stays byte for byte. Longer
// texts are cut to at most max bytes of the input, before a UTF-8 character,
// and end in "…" and the count of bytes left out.
std::string logSafe(std::string_view s, size_t max = 4096);

// Go-style quoting of a text, as %q prints it.
std::string quote(std::string_view s);

// One argument of fmt(): a text, an integer, a flag, or a double.
struct fmtArg {
  enum kind_t { text, integer, flag, real } kind;
  std::string_view s;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  fmtArg(std::string_view v) : kind(text), s(v) {}
  fmtArg(const std::string& v) : kind(text), s(v) {}
  fmtArg(const char* v) : kind(text), s(v) {}
  fmtArg(int v) : kind(integer), i(v) {}
  fmtArg(long v) : kind(integer), i(v) {}
  fmtArg(long long v) : kind(integer), i(v) {}
  fmtArg(unsigned v) : kind(integer), i(v) {}
  fmtArg(unsigned long v) : kind(integer), i(static_cast<int64_t>(v)) {}
  fmtArg(bool v) : kind(flag), b(v) {}
  fmtArg(double v) : kind(real), d(v) {}
};

std::string fmt(std::string_view format, std::initializer_list<fmtArg> args);

}  // namespace de
