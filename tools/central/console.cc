// The console's door: who may come in (the admin token, then the session
// cookie derived from it), which page answers which path, and the headers
// every page carries.
#include "tools/central/console.h"

#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/platform/platform.h"
#include "tools/central/console_html.h"
#include "tools/central/console_pages.h"
#include "tools/central/console_store.h"
#include "tools/central/crypto.h"

namespace de::central {

namespace {

constexpr std::string_view kCookie = "nydo_console";

std::string printablePath(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (char& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = '?';
  }
  return out;
}

// The value of one cookie in a Cookie header, or empty.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = trimSpace(header.substr(start, end - start));
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return part.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

bool tokenMatches(const consoleState& s, std::string_view given) {
  // Digests have one length whatever was sent, so the comparison's time
  // says nothing about the token.
  return !given.empty() && equalConstantTime(sha256Hex(given), s.tokenDigest);
}

bool signedIn(const consoleState& s, const incoming& in) {
  std::string_view auth = in.authorization;
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ")
    return !in.repeatedAuth && tokenMatches(s, trimSpace(auth.substr(7)));
  std::string_view cookie = cookieValue(in.cookie, kCookie);
  return !cookie.empty() && equalConstantTime(cookie, s.session);
}

webReply redirect(std::string_view to) {
  webReply o = htmlPage(303, "");
  o.headers.emplace_back("Location", std::string(to));
  return o;
}

webReply loginPage(unsigned status, std::string_view message) {
  std::string nonce = randomHex(16);
  std::string body = pageStart("Sign in", "", nonce);
  body += "<div class=\"login\"><h1>Console sign-in</h1>";
  if (!message.empty()) {
    body += "<div class=\"notice bad\">";
    appendEscaped(body, message);
    body += "</div>";
  }
  body +=
      "<form method=\"post\" action=\"/login\"><label>Admin token"
      "<input type=\"password\" name=\"token\" autocomplete=\"current-password\" autofocus>"
      "</label><button type=\"submit\">Sign in</button></form></div>";
  body += pageEnd(nonce, false);
  webReply o = htmlPage(status, std::move(body), nonce);
  return o;
}

bool formPost(const incoming& in) {
  std::string_view type = in.contentType.substr(0, in.contentType.find(';'));
  return trimSpace(type) == "application/x-www-form-urlencoded";
}

webReply login(server& c, const incoming& in) {
  consoleState& s = *c.console;
  if (!formPost(in)) return loginPage(415, "The sign-in form was not sent as a form.");
  auto form = decodeForm(in.body);
  auto it = form.find("token");
  if (it == form.end() || !tokenMatches(s, it->second)) {
    webReply o = loginPage(401, "That is not the admin token.");
    o.note = "sign-in refused";
    return o;
  }
  webReply o = redirect("/agents");
  std::string cookie = std::string(kCookie) + "=" + s.session +
                       "; Path=/; HttpOnly; SameSite=Strict" + (s.secureCookie ? "; Secure" : "");
  o.headers.emplace_back("Set-Cookie", std::move(cookie));
  o.note = "signed in";
  return o;
}

webReply logout(server& c, const incoming& in) {
  auto form = decodeForm(in.body);
  auto it = form.find("csrf");
  if (!formPost(in) || it == form.end() || !equalConstantTime(it->second, c.console->csrf))
    return htmlMessage(403, "Forbidden", "The form token is missing or wrong.");
  webReply o = redirect("/login");
  o.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0");
  return o;
}

webReply route(server& c, const incoming& in, std::string_view path, std::string_view query) {
  bool get = in.method == "GET" || in.method == "HEAD";
  bool post = in.method == "POST";
  if (path == "/login") {
    if (get) return loginPage(200, "");
    if (post) return login(c, in);
    return htmlMessage(405, "Method not allowed", "Use GET or POST.");
  }
  if (!signedIn(*c.console, in)) {
    webReply o = get ? loginPage(401, "Sign in with the admin token.")
                     : htmlMessage(401, "Unauthorized", "The admin token is missing or wrong.");
    o.note = "no admin token";
    return o;
  }
  if (path == "/" && get) return redirect("/agents");
  if (path == "/agents" && get) return agentsPage(c, query);
  if (path == "/alerts" && get) return alertsPage(c, query);
  if (path == "/commands" && get) return commandsPage(c, query, {});
  if (path == "/commands" && post) {
    if (!formPost(in)) return htmlMessage(415, "Unsupported", "Send the approval as a form.");
    return approveCommand(c, in.body);
  }
  if (path == "/logout" && post) return logout(c, in);
  if (path == "/agents" || path == "/alerts" || path == "/commands" || path == "/logout")
    return htmlMessage(405, "Method not allowed", "That method is not used here.");
  return htmlMessage(404, "Not found", "There is no such page.");
}

}  // namespace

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

error openConsole(server& c, std::shared_ptr<consoleState>& out) {
  std::string token = c.opts.consoleToken;
  if (!c.opts.consoleTokenFile.empty()) {
    if (error e = platform::readWholeFile(c.opts.consoleTokenFile, token); !e.ok())
      return error::of("console token file " + c.opts.consoleTokenFile + ": " + e.message);
    token = std::string(trimSpace(token));
  }
  if (token.empty()) return error::of("the console token is empty");
  auto s = std::make_shared<consoleState>();
  s->tokenDigest = sha256Hex(token);
  // Fresh for every run, so a cookie or form token from an earlier run, or
  // one seen elsewhere, is of no use against this one.
  std::string salt = randomHex(32);
  s->session = hmacSha256Hex(token, "console session " + salt);
  s->csrf = hmacSha256Hex(token, "console form " + salt);
  s->secureCookie = !c.opts.tlsCert.empty();
  consoleQueries* q = nullptr;
  if (error e = prepareQueries(*c.db, q); !e.ok()) return e;
  s->queries = {q, closeQueries};
  out = std::move(s);
  return {};
}

webReply handleConsole(server& c, const incoming& in) {
  std::string_view target = in.target;
  size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  webReply out = route(c, in, path, query);
  if (in.method == "HEAD") out.body.clear();
  // The query may hold filter values; the path alone says what was asked.
  logf("console %s %s %d %s", {printablePath(in.method), printablePath(path),
                               static_cast<int>(out.status), printablePath(out.note)});
  return out;
}

}  // namespace de::central
