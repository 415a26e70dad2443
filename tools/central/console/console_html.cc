#include "tools/central/console/console_html.h"

#include <cmath>
#include <ctime>

#include "agent/common/text.h"
#include "tools/central/crypto.h"

namespace de::central {

namespace {

// One style sheet for every page; served inline so a page is one request.
const char* kStyle = R"css(
:root { color-scheme: light; --line: #d8dde3; --muted: #5b6570; --bad: #b42318; --warn: #b54708; }
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin: 0; font: 14px/1.45 "DejaVu Sans", system-ui, sans-serif; color: #1d2329; background: #f6f7f9; }
header { background: #1d2939; color: #fff; padding: 10px 20px; display: flex; gap: 24px; align-items: center; }
header .brand { font-weight: 700; letter-spacing: .02em; }
header nav a { color: #cfd6df; text-decoration: none; margin-right: 16px; padding: 4px 0; }
header nav a.on { color: #fff; border-bottom: 2px solid #7cb7ff; }
main { padding: 16px 20px 40px; }
h1 { font-size: 20px; margin: 4px 0 14px; }
h2 { font-size: 16px; margin: 18px 0 8px; }
table { border-collapse: collapse; width: 100%; background: #fff; border: 1px solid var(--line); }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { background: #eef1f4; font-weight: 600; white-space: nowrap; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
code, pre, .mono { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: 12.5px; }
pre { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; max-height: 16em; overflow: auto; }
td.line { overflow-wrap: anywhere; }
td.mono, .nowrap { white-space: nowrap; }
table.outcomes { border: 1px solid var(--line); }
table.outcomes td { border-bottom: 1px solid var(--line); }
table.outcomes td.result { width: 60%; }
.muted { color: var(--muted); }
.pad { padding: 0 12px; }
.badge { display: inline-block; padding: 0 6px; border-radius: 8px; font-size: 12px; font-weight: 600; }
.badge.ok { background: #d1fadf; color: #05603a; }
.badge.bad { background: #fee4e2; color: var(--bad); }
.badge.warn { background: #fef0c7; color: var(--warn); }
.badge.wait { background: #e4e7ec; color: #344054; }
tr.behind td { background: #fffaeb; }
tr.erroring td { background: #fef3f2; }
.agent { background: #fff; border: 1px solid var(--line); margin-bottom: 16px; }
.agent > .facts { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 6px 18px; padding: 10px 12px; }
.agent > .facts div span { display: block; color: var(--muted); font-size: 12px; }
.agent > h2 { margin: 0; padding: 8px 12px; background: #eef1f4; border-bottom: 1px solid var(--line); }
.agent table { border: 0; border-top: 1px solid var(--line); }
form.filters, form.approve { background: #fff; border: 1px solid var(--line); padding: 10px 12px; margin-bottom: 14px; display: flex; flex-wrap: wrap; gap: 10px 16px; align-items: end; }
label { display: flex; flex-direction: column; font-size: 12px; color: var(--muted); gap: 2px; }
input, select, button { font: inherit; padding: 4px 6px; }
input[type=text] { min-width: 14em; }
button { background: #1d4ed8; color: #fff; border: 0; border-radius: 4px; padding: 6px 14px; cursor: pointer; }
.pager { margin: 10px 0; display: flex; gap: 16px; }
.notice { padding: 8px 12px; margin-bottom: 12px; border: 1px solid; }
.notice.ok { background: #ecfdf3; border-color: #abefc6; }
.notice.bad { background: #fef3f2; border-color: #fecdca; }
.login { max-width: 380px; margin: 80px auto; background: #fff; border: 1px solid var(--line); padding: 20px; }
.login form { display: flex; flex-direction: column; gap: 12px; }
.cut { color: var(--muted); font-style: italic; white-space: nowrap; }
table.whole pre { max-height: none; }
tr.clash td { background: #fef3f2; }
)css";

// Shows only the parameter fields the chosen action reads.
const char* kScript = R"js(
(function () {
  var form = document.querySelector('form.approve');
  if (!form) return;
  var action = form.querySelector('select[name=action]');
  function show() {
    form.querySelectorAll('[data-for]').forEach(function (el) {
      var on = el.getAttribute('data-for').split(' ').indexOf(action.value) >= 0;
      el.hidden = !on;
      el.querySelectorAll('input, select').forEach(function (i) { i.disabled = !on; });
    });
  }
  action.addEventListener('change', show);
  show();
})();
)js";

std::string formDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// The Content-Security-Policy for a page whose inline style and script carry
// the nonce: nothing else runs, loads or is framed.
std::string pagePolicy(std::string_view nonce) {
  std::string n(nonce);
  return "default-src 'none'; style-src 'nonce-" + n + "'; script-src 'nonce-" + n +
         "'; img-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
}

std::string urlEncoded(std::string_view s) {
  std::string out;
  appendPercentEncoded(out, s, [](unsigned char u) {
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
           u == '_' || u == '.' || u == '~';
  });
  return out;
}

std::map<std::string, std::string, std::less<>> decodeForm(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = formDecoded(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : formDecoded(pair.substr(eq + 1));
      out.emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

std::string timeText(double unixSeconds) {
  // Beyond year 9999 (or a value that is no number) there is nothing to show.
  if (!(unixSeconds > 0) || unixSeconds > 253402300799.0) return "-";
  time_t t = static_cast<time_t>(std::floor(unixSeconds));
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return "-";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string pageStart(std::string_view title, std::string_view active, std::string_view nonce) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  appendEscaped(out, title);
  out += " - nydo-central</title><style nonce=\"";
  appendEscaped(out, nonce);
  out += "\">";
  out += kStyle;
  out += "</style></head><body><header><span class=\"brand\">nydo-central</span><nav>";
  const std::pair<const char*, const char*> tabs[] = {
      {"agents", "Agents"}, {"alerts", "Alerts"}, {"commands", "Commands"}};
  if (!active.empty()) {
    for (auto [path, name] : tabs) {
      out += "<a href=\"/";
      out += path;
      out += active == path ? "\" class=\"on\">" : "\">";
      out += name;
      out += "</a>";
    }
  }
  out += "</nav></header><main>";
  return out;
}

std::string pageEnd(std::string_view nonce, bool withScript) {
  std::string out = "</main>";
  if (withScript) {
    out += "<script nonce=\"";
    appendEscaped(out, nonce);
    out += "\">";
    out += kScript;
    out += "</script>";
  }
  out += "</body></html>\n";
  return out;
}

webReply htmlPage(unsigned status, std::string body, std::string_view nonce) {
  webReply o;
  o.status = status;
  o.body = std::move(body);
  o.contentType = "text/html; charset=utf-8";
  o.headers = {
      {"Content-Security-Policy", pagePolicy(nonce.empty() ? randomHex(16) : nonce)},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return o;
}

webReply htmlMessage(unsigned status, std::string_view title, std::string_view text) {
  std::string nonce = randomHex(16);
  std::string body = pageStart(title, "agents", nonce);
  body += "<h1>";
  appendEscaped(body, title);
  body += "</h1><p>";
  appendEscaped(body, text);
  body += "</p>";
  body += pageEnd(nonce, false);
  webReply o = htmlPage(status, std::move(body), nonce);
  o.note = std::string(title);
  return o;
}

webReply redirect(std::string_view to) {
  webReply o = htmlPage(303, "");
  o.headers.emplace_back("Location", std::string(to));
  return o;
}

}  // namespace de::central
