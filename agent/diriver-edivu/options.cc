#include "agent/diriver-edivu/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "agent/common/text.h"

namespace de {
namespace {

enum class optionKind { text, number, flag };

// One option: its name, kind, help text and the field it fills.
struct optionDef {
  const char* name;
  optionKind kind;
  const char* help;
  std::string options::*text = nullptr;
  double options::*number = nullptr;
  bool options::*flag = nullptr;
};

optionDef textOption(const char* name, std::string options::*field, const char* help) {
  return optionDef{name, optionKind::text, help, field, nullptr, nullptr};
}
optionDef numberOption(const char* name, double options::*field, const char* help) {
  return optionDef{name, optionKind::number, help, nullptr, field, nullptr};
}
optionDef flagOption(const char* name, bool options::*field, const char* help) {
  return optionDef{name, optionKind::flag, help, nullptr, nullptr, field};
}

const std::array<optionDef, 13>& optionTable() {
  static const std::array<optionDef, 13> table = {
      textOption("config", &options::config,
                 "arquivo JSON com server e sources (várias fontes/clientes)"),
      textOption("server", &options::server, "URL do Nydo EDR"),
      textOption("token", &options::token, "token de instalação do cliente (nydo_...)"),
      textOption("vendor", &options::vendor, "rustinel ou wazuh"),
      textOption("path", &options::path, "glob dos arquivos de alerta"),
      textOption("start", &options::start, "begin (histórico) ou end (só novos)"),
      numberOption("interval", &options::interval, "segundos entre os ciclos de coleta"),
      textOption("state", &options::state, "pasta de estado (chave, offset, blocklist)"),
      flagOption("insecure", &options::insecure, "aceita certificado HTTPS autoassinado"),
      flagOption("enforce", &options::enforce,
                 "executa as ações de resposta de verdade (sem isso, só simula)"),
      flagOption("once", &options::once, "roda um ciclo e sai (teste)"),
      flagOption("relay", &options::relay,
                 "modo gateway: recebe dos agentes locais e encaminha pro servidor central"),
      textOption("listen", &options::listen,
                 "modo relay: endereço onde escuta os agentes locais (ex.: :8787)"),
  };
  return table;
}

const optionDef* findOption(std::string_view name) {
  for (const auto& def : optionTable()) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// ASCII letters only: maps 'A'..'Z' onto 'a'..'z' and leaves the lower
// case alone (other bytes are only ever compared against letters).
char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

size_t commonPrefixFold(std::string_view s, std::string_view lowerPrefix) {
  size_t n = std::min(s.size(), lowerPrefix.size());
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return i;
  }
  return n;
}

// "inf", "infinity" (either with a sign) and "nan", any letter case.
// Returns how many bytes of s it spells, or 0.
size_t readSpecial(std::string_view s, double& out) {
  if (s.empty()) return 0;
  char c = s[0];
  if (c == '+' || c == '-' || c == 'i' || c == 'I') {
    size_t sign = (c == '+' || c == '-') ? 1 : 0;
    size_t n = commonPrefixFold(s.substr(sign), "infinity");
    if (n > 3 && n < 8) n = 3;
    if (n != 3 && n != 8) return 0;
    out = c == '-' ? -HUGE_VAL : HUGE_VAL;
    return sign + n;
  }
  if ((c == 'n' || c == 'N') && commonPrefixFold(s, "nan") == 3) {
    out = std::nan("");
    return 3;
  }
  return 0;
}

// Underscores may only separate digits, or follow a base prefix.
bool underscoresFit(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Scans the longest prefix of s that has the form of a number: sign,
// mantissa (decimal, or hexadecimal after "0x" with a mandatory "p"
// exponent), optional exponent. `ok` is false when no such prefix exists.
struct numberPrefix {
  bool ok = false;
  size_t length = 0;
};

numberPrefix scanNumber(std::string_view s) {
  numberPrefix r;
  size_t i = 0;
  bool underscores = false;
  if (s.empty()) return r;
  if (s[0] == '+' || s[0] == '-') i++;
  bool hex = false;
  char expChar = 'e';
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    expChar = 'p';
    i += 2;
  }
  bool sawDot = false, sawDigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return r;
  if (i < s.size() && lower(s[i]) == expChar) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return r;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return r;
  }
  if (underscores && !underscoresFit(s.substr(0, i))) return r;
  r.ok = true;
  r.length = i;
  return r;
}

std::string formatDefaultNumber(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

error parseNumber(std::string_view s, double& out) {
  out = 0;
  double special = 0;
  if (size_t n = readSpecial(s, special)) {
    if (n != s.size()) return error::of(kParseError);
    out = special;
    return {};
  }
  numberPrefix p = scanNumber(s);
  if (!p.ok) return error::of(kParseError);
  // strtod reads the same forms once the digit separators are gone; the
  // scan above already refused everything else it would accept (spaces,
  // hexadecimal without exponent, "nan(...)").
  std::string digits;
  digits.reserve(p.length);
  for (char c : s.substr(0, p.length)) {
    if (c != '_') digits += c;
  }
  // Text after the number is a parse error whatever the number; only a
  // well-formed number too large for a double is out of range.
  if (p.length != s.size()) return error::of(kParseError);
  double v = std::strtod(digits.c_str(), nullptr);
  if (std::isinf(v)) {
    out = v;
    return error::of(kRangeError);
  }
  out = v;
  return {};
}

error parseFlag(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return error::of(kParseError);
}

std::string optionListing(std::string_view program, const std::string& defaultState) {
  options defaults;
  defaults.state = defaultState;
  std::vector<const optionDef*> sorted;
  for (const auto& def : optionTable()) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(), [](const optionDef* a, const optionDef* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });

  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const optionDef* def : sorted) {
    out += "  -";
    out += def->name;
    std::string shown;  // the default, when it is not the zero value
    switch (def->kind) {
      case optionKind::text:
        out += " string";
        if (!(defaults.*(def->text)).empty()) shown = quote(defaults.*(def->text));
        break;
      case optionKind::number:
        out += " float";
        if (defaults.*(def->number) != 0) shown = formatDefaultNumber(defaults.*(def->number));
        break;
      case optionKind::flag:
        if (defaults.*(def->flag)) shown = "true";
        break;
    }
    out += "\n    \t";
    out += def->help;
    if (!shown.empty()) {
      out += " (default ";
      out += shown;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

parsedOptions parseOptions(const std::vector<std::string>& argv, const std::string& defaultState) {
  parsedOptions r;
  r.opts.state = defaultState;
  std::string_view program = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  auto finish = [&](int status, std::string_view line) {
    r.stop = true;
    r.status = status;
    if (!line.empty()) {
      r.stderrText = line;
      r.stderrText += "\n";
    }
    r.stderrText += optionListing(program, defaultState);
    return r;
  };

  size_t i = 1;
  while (i < argv.size()) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(2, fmt("bad flag syntax: %s", {arg}));
    }
    i++;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const optionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return finish(0, "");
      return finish(2, fmt("flag provided but not defined: -%s", {name}));
    }

    if (def->kind == optionKind::flag) {
      bool v = true;
      if (hasValue) {
        if (error err = parseFlag(value, v); !err.ok()) {
          return finish(2, fmt("invalid boolean value %q for -%s: %s", {value, name, err.message}));
        }
      }
      r.opts.*(def->flag) = v;
      continue;
    }

    // Text and number options take the next argument, whatever it looks like.
    if (!hasValue && i < argv.size()) {
      hasValue = true;
      value = argv[i++];
    }
    if (!hasValue) return finish(2, fmt("flag needs an argument: -%s", {name}));
    if (def->kind == optionKind::text) {
      r.opts.*(def->text) = std::string(value);
    } else {
      double v = 0;
      if (error err = parseNumber(value, v); !err.ok()) {
        return finish(2, fmt("invalid value %q for flag -%s: %s", {value, name, err.message}));
      }
      r.opts.*(def->number) = v;
    }
  }
  return r;
}

}  // namespace de
