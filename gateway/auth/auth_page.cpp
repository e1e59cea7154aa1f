#include "gateway/auth/auth_page.hpp"

#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/auth/page_host.hpp"
#include "gateway/http/head_read.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/http/request_head.hpp"

namespace quillmoor::gateway {
namespace {

constexpr std::string_view authPath = "/developer-tunnels/auth";
constexpr std::size_t maxForm = 4096;

}  // namespace

struct AuthPage::Answer {
  int status;
  std::string html;
  std::string extraHeaders;
};

namespace {

using Answer = AuthPage::Answer;

Answer errorAnswer(int status, std::string_view message, std::string_view nonce) {
  return {status, errorPage(status, message, nonce), {}};
}

Answer unknownSession(std::string_view nonce) {
  return errorAnswer(404, "This authorization link is unknown or has already been used.", nonce);
}


}  // namespace

// Whether the request comes from someone signed in with an authtoken: a sign-in id of
// ours in the cookie.
asio::awaitable<bool> AuthPage::signedIn(const RequestHead& request) {
  for (const std::string_view header : fieldValues(request, "Cookie")) {
    for (const std::string_view id : cookieValues(header, signInCookieName)) {
      if (id.empty()) continue;
      // Awaited on its own: g++ 12 mis-compiles a co_await inside a short-circuit condition.
      const bool known = co_await registry_.isSignedIn(id);
      if (known) co_return true;
    }
  }
  co_return false;
}

// The waiting tunnel with its buttons for someone signed in; the sign-in form for anyone
// else, the client that was given the link included.
asio::awaitable<Answer> AuthPage::showSession(std::string_view query, bool isSignedIn, std::string_view nonce) {
  const auto sessionId = formValue(query, "session");
  if (!sessionId) co_return unknownSession(nonce);
  const auto session = co_await registry_.findSession(*sessionId);
  if (!session) co_return unknownSession(nonce);
  if (!isSignedIn) co_return Answer{200, signInPage(session->id, {}, nonce), {}};
  AuthorizationView view{session->id, session->csrfToken, session->subdomain, session->requested,
                         urls_.of(session->subdomain), session->client};
  co_return Answer{200, authorizationPage(view, nonce), {}};
}

// The sign-in form's post: a token from the tokens file gives the browser a sign-in id
// in a cookie, and sends it on to the page it came from. The token is checked, never kept.
asio::awaitable<Answer> AuthPage::signIn(std::string_view form, const Visitor& visitor, std::string_view nonce) {
  const std::string sessionId = formValue(form, "session").value_or("");
  const auto token = formValue(form, "token");
  switch (tokens_.check(TokenUse::signIn, token.value_or(""), visitor.address, visitor.peer)) {
    case TokenCheck::blocked: {
      const std::string seconds = std::to_string(tokens_.waitLeft(TokenUse::signIn, visitor.address).count());
      co_return Answer{429,
                       signInPage(sessionId,
                                  "Too many failed authtokens from your address; try again in " + seconds + " seconds.",
                                  nonce),
                       "Retry-After: " + seconds + "\r\n"};
    }
    case TokenCheck::refused:
      co_return Answer{403, signInPage(sessionId, "That authtoken is not accepted.", nonce), {}};
    case TokenCheck::accepted: break;
  }
  const std::string signInId = co_await registry_.openSignIn();
  if (signInId.empty()) co_return errorAnswer(503, "The tunnel registry is unavailable; try again later.", nonce);
  std::string cookie = signInCookieHeader(signInId);
  events_.note("Authorization page: signed in from " + visitor.peer);
  // Only a session of ours goes back into a header: the form's value could hold anything.
  const auto session = co_await registry_.findSession(sessionId);
  if (!session) {
    Answer answer = unknownSession(nonce);
    answer.extraHeaders = std::move(cookie);
    co_return answer;
  }
  const std::string location = std::string(authPath) + "?session=" + session->id;
  Answer answer = errorAnswer(303, "Signed in; the authorization page is at " + location + ".", nonce);
  answer.extraHeaders = std::move(cookie) + "Location: " + location + "\r\n";
  co_return answer;
}

namespace {

// Checks the form's framing; the body itself is read by the caller.
std::optional<Answer> checkFormRequest(const RequestHead& head, std::string_view host, std::size_t& length,
                                       std::string_view nonce) {
  if (!fieldValues(head, "Transfer-Encoding").empty())
    return errorAnswer(411, "The form must be sent with a Content-Length.", nonce);
  const auto lengths = fieldValues(head, "Content-Length");
  const auto given = lengths.size() == 1 ? parseDecimal(lengths[0], 6) : std::nullopt;
  if (!given) return errorAnswer(411, "The form must be sent with one valid Content-Length.", nonce);
  length = static_cast<std::size_t>(*given);
  if (length > maxForm) return errorAnswer(413, "The form is too large.", nonce);
  const auto types = fieldValues(head, "Content-Type");
  if (types.size() != 1 || !startsWithIgnoringCase(types[0], "application/x-www-form-urlencoded"))
    return errorAnswer(415, "The form must be sent as application/x-www-form-urlencoded.", nonce);
  // The CSRF token is the guard; a foreign Origin is turned away before it is even looked at.
  const auto origins = fieldValues(head, "Origin");
  if (!origins.empty() && (origins.size() > 1 || origins[0] != "http://" + std::string(host)))
    return errorAnswer(403, "The form was not sent from this page.", nonce);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Answer> AuthPage::applyForm(std::string_view form, bool isSignedIn, const Visitor& visitor,
                                            std::string_view nonce) {
  const auto sessionId = formValue(form, "session");
  const auto csrfToken = formValue(form, "csrf");
  const auto decision = formValue(form, "decision");
  if (decision == "signin") co_return co_await signIn(form, visitor, nonce);
  if (!sessionId || !csrfToken || !decision || (*decision != "authorize" && *decision != "deny"))
    co_return errorAnswer(400, "The form is incomplete.", nonce);
  // The session id and its CSRF token reach the very client being authorized; only a
  // signed-in token holder may decide.
  if (!isSignedIn) {
    events_.note("Authorization page: refused a decision from " + visitor.peer + " without a sign-in");
    co_return Answer{
        403, signInPage(*sessionId, "Sign in with an authtoken of this gateway before you decide.", nonce), {}};
  }
  const auto session = co_await registry_.findSession(*sessionId);
  if (!session) co_return unknownSession(nonce);
  const bool authorize = *decision == "authorize";
  switch (co_await registry_.decide(*sessionId, *csrfToken, authorize)) {
    case Registry::Decision::unknownSession: co_return unknownSession(nonce);
    case Registry::Decision::badCsrfToken:
      events_.note("Authorization page: rejected a form for tunnel " + session->subdomain + " with a wrong CSRF token");
      co_return errorAnswer(403, "The form has expired or did not come from this page. Reload the page and try again.",
                            nonce);
    case Registry::Decision::unavailable:
      co_return errorAnswer(503, "The tunnel registry is unavailable; try again later.", nonce);
    case Registry::Decision::decided: break;
  }
  events_.note("Tunnel " + session->subdomain + (authorize ? " authorized" : " denied") + " in the browser");
  co_return Answer{200, decisionPage(authorize, urls_.of(session->subdomain), nonce), {}};
}

// The answer to one request; status 0 when the connection ended before a request came.
asio::awaitable<Answer> AuthPage::answerRequest(ByteStream& connection, Visitor& visitor, const std::string& nonce) {
  const RequestRead head = co_await readRequest(connection, {options_.maxHeadBytes, options_.headTimeout});
  if (head.refusal) co_return errorAnswer(head.refusal->status, head.refusal->message, nonce);
  if (!head.request) co_return Answer{0, {}, {}};
  const RequestHead& request = *head.request;
  const HostLookup host = requestHost(request);
  if (!host.error.empty()) co_return errorAnswer(400, "The request is malformed: " + host.error + ".", nonce);
  if (!isPageHost(host.host, urls_.authPort, options_.authHost))
    co_return errorAnswer(421, "This gateway's authorization page is not served under that name.", nonce);
  const auto [path, query] = splitTarget(request.target);
  if (path != authPath) co_return errorAnswer(404, "There is no page here.", nonce);

  const bool isSignedIn = co_await signedIn(request);
  if (request.method == "GET") co_return co_await showSession(query, isSignedIn, nonce);
  if (request.method != "POST") {
    Answer refused = errorAnswer(405, "Only GET and POST are served here.", nonce);
    refused.extraHeaders = "Allow: GET, POST\r\n";
    co_return refused;
  }

  std::size_t length = 0;
  if (auto refused = checkFormRequest(request, host.host, length, nonce)) co_return std::move(*refused);
  std::string form = head.read.bytes.substr(head.read.headLength);
  if (!co_await readUpTo(connection, form, length, options_.headTimeout)) co_return Answer{0, {}, {}};
  form.resize(length);
  co_return co_await applyForm(form, isSignedIn, visitor, nonce);
}

asio::awaitable<void> AuthPage::handle(Arrival arrival) {
  // The whole exchange (head, form, answer) is short, so it counts as unfinished throughout.
  auto visitor = co_await admitVisitor(std::move(arrival), wayIn_);
  if (!visitor) co_return;
  const std::shared_ptr<ByteStream> connection = visitor->connection;
  const std::string nonce = randomHex();
  const Answer answer = co_await answerRequest(*connection, *visitor, nonce);
  if (answer.status == 0) co_return connection->close();
  co_await replyAndClose(*connection, pageResponse(answer.status, answer.html, nonce, answer.extraHeaders));
}

}  // namespace quillmoor::gateway
