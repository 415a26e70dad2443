// The console's door: who may come in (the admin token, then the cookie of
// the session it opened), which page answers which path, and the headers
// every page carries.
#include "tools/central/console/console.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "agent/common/clock.h"
#include "agent/common/text.h"
#include "agent/io/log.h"
#include "tools/central/console/console_html.h"
#include "tools/central/console/console_pages.h"
#include "tools/central/console/console_store.h"
#include "tools/central/crypto.h"
#include "tools/central/text_checks.h"

namespace de::central {

namespace {

constexpr std::string_view kCookie = "nydo_console";

// Sessions: at most this many open at once (the least recently used goes
// first), each ended by sign-out or by this long without a request.
constexpr size_t kMaxSessions = 256;
constexpr double kSessionIdle = 12 * 3600;

// A request with the two headers only the console reads.
struct pageRequest {
  const incoming& in;
  std::string_view cookie;
  std::string_view contentType;
};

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
bool identify(consoleState& s, const pageRequest& rq, double now, viewer& who,
              std::optional<webReply>& refusal) {
  const incoming& in = rq.in;
  std::string_view auth = in.authorization;
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") {
    if (double wait = adminTokenBlockedFor(*s.admin, in.peer, now); wait > 0) {
      refusal = tooManyFailures(wait);
      return false;
    }
    if (in.repeatedAuth || !adminTokenMatches(*s.admin, trimSpace(auth.substr(7)))) {
      adminTokenFailed(*s.admin, in.peer, now);
      return false;
    }
    adminTokenAccepted(*s.admin, in.peer);
    who.in = true;
    who.csrf = s.bearerCsrf;
    return true;
  }
  std::string_view cookie = cookieValue(rq.cookie, kCookie);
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

bool formPost(const pageRequest& rq) {
  std::string_view type = rq.contentType.substr(0, rq.contentType.find(';'));
  return trimSpace(type) == "application/x-www-form-urlencoded";
}

webReply login(consoleState& s, const pageRequest& rq) {
  const incoming& in = rq.in;
  if (!formPost(rq)) return loginPage(415, "The sign-in form was not sent as a form.");
  double now = unixPrecise();
  if (double wait = adminTokenBlockedFor(*s.admin, in.peer, now); wait > 0)
    return tooManyFailures(wait);
  auto form = decodeForm(in.body);
  auto it = form.find("token");
  if (it == form.end() || !adminTokenMatches(*s.admin, it->second)) {
    adminTokenFailed(*s.admin, in.peer, now);
    webReply o = loginPage(401, "That is not the admin token.");
    o.note = "sign-in refused";
    return o;
  }
  adminTokenAccepted(*s.admin, in.peer);
  webReply o = redirect("/agents");
  std::string cookie = std::string(kCookie) + "=" + openSession(s, now) +
                       "; Path=/; HttpOnly; SameSite=Strict" + (s.secureCookie ? "; Secure" : "");
  o.headers.emplace_back("Set-Cookie", std::move(cookie));
  o.note = "signed in";
  return o;
}

webReply logout(consoleState& s, const pageRequest& rq, const viewer& who) {
  auto form = decodeForm(rq.in.body);
  auto it = form.find("csrf");
  if (!formPost(rq) || it == form.end() || !equalConstantTime(it->second, who.csrf))
    return htmlMessage(403, "Forbidden", "The form token is missing or wrong.");
  // The session ends here: its cookie and form token open nothing any more.
  if (!who.sessionKey.empty()) s.sessions.erase(who.sessionKey);
  webReply o = redirect("/login");
  o.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0");
  return o;
}

webReply route(consoleState& s, store& db, const pageRequest& rq, std::string_view path,
               std::string_view query) {
  const incoming& in = rq.in;
  bool get = in.method == "GET" || in.method == "HEAD";
  bool post = in.method == "POST";
  if (path == "/login") {
    if (get) return loginPage(200, "");
    if (post) return login(s, rq);
    return htmlMessage(405, "Method not allowed", "Use GET or POST.");
  }
  viewer who;
  std::optional<webReply> refusal;
  if (!identify(s, rq, unixPrecise(), who, refusal)) {
    if (refusal) return std::move(*refusal);
    webReply o = get ? loginPage(401, "Sign in with the admin token.")
                     : htmlMessage(401, "Unauthorized", "The admin token is missing or wrong.");
    o.note = "no admin token";
    return o;
  }
  if (path == "/" && get) return redirect("/agents");
  consoleQueries& q = *s.queries;
  if (path == "/agents" && get) return agentsPage(q, query);
  if (path == "/alerts" && get) return alertsPage(q, query);
  if (path == "/commands" && get) return commandsPage(q, query, {}, who.csrf);
  if (path == "/value" && get) return valuePage(q, query);
  if (path == "/commands" && post) {
    if (!formPost(rq)) return htmlMessage(415, "Unsupported", "Send the approval as a form.");
    return approveCommand(q, db, in.body, who.csrf);
  }
  if (path == "/logout" && post) return logout(s, rq, who);
  if (path == "/agents" || path == "/alerts" || path == "/commands" || path == "/logout" ||
      path == "/value")
    return htmlMessage(405, "Method not allowed", "That method is not used here.");
  return htmlMessage(404, "Not found", "There is no such page.");
}

}  // namespace

error openConsole(const centralOptions& opts, store& db, adminToken& admin, consoleState& out) {
  if (admin.digest.empty()) return error::of("the console has no admin token");
  consoleQueries* q = nullptr;
  if (error e = prepareQueries(db, q); !e.ok()) return e;
  out.admin = &admin;
  // Fresh for every run, so a form token from an earlier run, or one seen
  // elsewhere, is of no use against this one. Browsers get one per session.
  out.bearerCsrf = hmacSha256Hex(admin.digest, "console form " + randomHex(32));
  out.secureCookie = !opts.tlsCert.empty();
  out.queries = {q, closeQueries};
  return {};
}

webReply handleConsole(consoleState& s, store& db, const incoming& in, const headerLookup& header) {
  std::string_view target = in.target;
  size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  pageRequest rq{in, header("Cookie"), header("Content-Type")};
  webReply out = route(s, db, rq, path, query);
  if (in.method == "HEAD") out.body.clear();
  // The query may hold filter values; the path alone says what was asked.
  logf("console %s %s %d %s", {printable(in.method, 200), printable(path, 200),
                               static_cast<int>(out.status), printable(out.note, 200)});
  return out;
}

}  // namespace de::central
