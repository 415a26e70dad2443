// The console's door: who may come in (the admin token, then the cookie of
// the session it opened), which page answers which path, and the headers
// every page carries.
#include "tools/central/console.h"

#include <algorithm>
#include <cmath>
#include <optional>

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

// Sessions: at most this many open at once (the least recently used goes
// first), each ended by sign-out or by this long without a request.
constexpr size_t kMaxSessions = 256;
constexpr double kSessionIdle = 12 * 3600;

// Failed sign-ins: from this many on, each wrong token shuts its address
// out, for 2 seconds first and twice as long as before with each further
// one, up to kLongestBlock seconds; tries while shut out are not checked. An address's count is
// forgotten kFailureMemory seconds after its latest failure, and the table holds at most
// kMaxFailureAddresses addresses, so it stays small whoever fills it.
constexpr int kFreeFailures = 5;
constexpr double kLongestBlock = 300;
constexpr double kFailureMemory = 3600;
constexpr size_t kMaxFailureAddresses = 4096;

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

// Seconds until the address may try the token again; 0 when it may now.
double blockedFor(consoleState& s, std::string_view peer, double now) {
  auto it = s.failures.find(peer);
  return it == s.failures.end() ? 0 : std::max(0.0, it->second.blockedUntil - now);
}

void forgetOldFailures(consoleState& s, double now) {
  std::erase_if(s.failures, [&](const auto& f) { return now - f.second.last > kFailureMemory; });
}

void failedSignIn(consoleState& s, std::string_view peer, double now) {
  auto it = s.failures.find(peer);
  if (it == s.failures.end()) {
    if (s.failures.size() >= kMaxFailureAddresses) forgetOldFailures(s, now);
    if (s.failures.size() >= kMaxFailureAddresses) {
      auto oldest = std::min_element(s.failures.begin(), s.failures.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      });
      s.failures.erase(oldest);
    }
    it = s.failures.emplace(std::string(peer), signInFailures{}).first;
  } else if (now - it->second.last > kFailureMemory) {
    it->second = {};
  }
  signInFailures& f = it->second;
  f.count++;
  f.last = now;
  if (f.count >= kFreeFailures)
    f.blockedUntil = now + std::min(kLongestBlock, std::ldexp(1.0, f.count - kFreeFailures + 1));
}

webReply tooManyFailures(double wait) {
  webReply o = htmlMessage(429, "Too many failed sign-ins",
                           "Too many wrong tokens came from your address. Wait, then try again.");
  o.headers.emplace_back("Retry-After", std::to_string(static_cast<int64_t>(std::ceil(wait))));
  o.note = "sign-in refused: too many failures";
  return o;
}

// Who is asking: nobody, a script with the bearer token, or a browser with
// the cookie of an open session.
struct viewer {
  bool in = false;
  std::string csrf;        // the form token its POSTs must carry
  std::string sessionKey;  // the session's key in the table, for a browser
};

std::string sessionKey(std::string_view cookie) {
  // Kept by digest, so the table's lookups take no time that depends on how
  // much of a guessed cookie is right.
  return sha256Hex(cookie);
}

// Fills who; answers the request itself (bad token, shut-out address) when
// it returns false with `refusal` set.
bool identify(consoleState& s, const incoming& in, double now, viewer& who,
              std::optional<webReply>& refusal) {
  std::string_view auth = in.authorization;
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") {
    if (double wait = blockedFor(s, in.peer, now); wait > 0) {
      refusal = tooManyFailures(wait);
      return false;
    }
    if (in.repeatedAuth || !tokenMatches(s, trimSpace(auth.substr(7)))) {
      failedSignIn(s, in.peer, now);
      return false;
    }
    s.failures.erase(std::string(in.peer));
    who.in = true;
    who.csrf = s.bearerCsrf;
    return true;
  }
  std::string_view cookie = cookieValue(in.cookie, kCookie);
  if (cookie.empty()) return false;
  auto it = s.sessions.find(sessionKey(cookie));
  if (it == s.sessions.end()) return false;
  if (now - it->second.lastUsed > kSessionIdle) {
    s.sessions.erase(it);
    return false;
  }
  it->second.lastUsed = now;
  who.in = true;
  who.csrf = it->second.csrf;
  who.sessionKey = it->first;
  return true;
}

// Opens a session; returns its cookie value.
std::string openSession(consoleState& s, double now) {
  if (s.sessions.size() >= kMaxSessions) {
    auto oldest = std::min_element(s.sessions.begin(), s.sessions.end(), [](auto& a, auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    s.sessions.erase(oldest);
  }
  std::string id = randomHex(32);
  s.sessions[sessionKey(id)] = {randomHex(32), now, now};
  return id;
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
  double now = nowPrecise();
  if (double wait = blockedFor(s, in.peer, now); wait > 0) return tooManyFailures(wait);
  auto form = decodeForm(in.body);
  auto it = form.find("token");
  if (it == form.end() || !tokenMatches(s, it->second)) {
    failedSignIn(s, in.peer, now);
    webReply o = loginPage(401, "That is not the admin token.");
    o.note = "sign-in refused";
    return o;
  }
  s.failures.erase(std::string(in.peer));
  webReply o = redirect("/agents");
  std::string cookie = std::string(kCookie) + "=" + openSession(s, now) +
                       "; Path=/; HttpOnly; SameSite=Strict" + (s.secureCookie ? "; Secure" : "");
  o.headers.emplace_back("Set-Cookie", std::move(cookie));
  o.note = "signed in";
  return o;
}

webReply logout(server& c, const incoming& in, const viewer& who) {
  auto form = decodeForm(in.body);
  auto it = form.find("csrf");
  if (!formPost(in) || it == form.end() || !equalConstantTime(it->second, who.csrf))
    return htmlMessage(403, "Forbidden", "The form token is missing or wrong.");
  // The session ends here: its cookie and form token open nothing any more.
  if (!who.sessionKey.empty()) c.console->sessions.erase(who.sessionKey);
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
  viewer who;
  std::optional<webReply> refusal;
  if (!identify(*c.console, in, nowPrecise(), who, refusal)) {
    if (refusal) return std::move(*refusal);
    webReply o = get ? loginPage(401, "Sign in with the admin token.")
                     : htmlMessage(401, "Unauthorized", "The admin token is missing or wrong.");
    o.note = "no admin token";
    return o;
  }
  if (path == "/" && get) return redirect("/agents");
  if (path == "/agents" && get) return agentsPage(c, query);
  if (path == "/alerts" && get) return alertsPage(c, query);
  if (path == "/commands" && get) return commandsPage(c, query, {}, who.csrf);
  if (path == "/value" && get) return valuePage(c, query);
  if (path == "/commands" && post) {
    if (!formPost(in)) return htmlMessage(415, "Unsupported", "Send the approval as a form.");
    return approveCommand(c, in.body, who.csrf);
  }
  if (path == "/logout" && post) return logout(c, in, who);
  if (path == "/agents" || path == "/alerts" || path == "/commands" || path == "/logout" ||
      path == "/value")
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
  // Fresh for every run, so a form token from an earlier run, or one seen
  // elsewhere, is of no use against this one. Browsers get one per session.
  s->bearerCsrf = hmacSha256Hex(token, "console form " + randomHex(32));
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
