/*
 * Serves the inspector over HTTP, one request per connection. Each arrival passes the connection
 * limits, is read, and goes through answer(), which checks the Host, then the login form or the
 * credential, and only then picks a page, data, a replay or the event stream. Answers are built
 * whole as strings and sent by handle(), except for events, whose connection passes to the
 * streams. The store's change callback feeds those streams. The bound address and port must be set
 * before requests arrive, since the Host check depends on them.
 */
#include "gateway/inspect/inspector.hpp"

#include <optional>

#include "common/text.hpp"
#include "gateway/admission/secrets.hpp"
#include "gateway/http/pages.hpp"
#include "gateway/inspect/metrics_text.hpp"
#include "gateway/inspect/page.hpp"
#include "gateway/inspect/request_json.hpp"

namespace quillmoor::gateway {

struct Inspector::Answer {
  int status = 0;  // 0: no answer is owed (the connection ended, or the events were served)
  std::string response;
};

namespace {

using Answer = Inspector::Answer;
// The login form is read before the sender has shown any credential, so its size is kept small.
constexpr std::size_t maxForm = 1024;

std::string_view statusText(int status) {
  switch (status) {
    case 202: return "Accepted";
    case 401: return "Unauthorized";
    case 409: return "Conflict";
    default: return reasonPhrase(status);
  }
}

// `extraHeaders` must end each of its lines with CRLF, as it goes between other header lines.
// Content-Length counts the body even for HEAD; handle() cuts the body off afterwards.
Answer respond(int status, std::string_view type, std::string_view body, std::string_view extraHeaders = {}) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
  response += "Content-Type: " + std::string(type) + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  response += extraHeaders;
  response += "Connection: close\r\n\r\n";
  response += body;
  return {status, std::move(response)};
}

Answer json(int status, std::string_view body) { return respond(status, "application/json", body); }
Answer jsonError(int status, std::string_view message) { return json(status, errorJson(message)); }

Answer text(int status, std::string_view message) {
  return respond(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

// "/api/requests/12/replay" -> 12 with rest "/replay"; nothing for what is no id.
std::optional<std::uint64_t> idIn(std::string_view path, std::string_view& rest) {
  // Without a slash the whole path is the number and `rest` is empty. `rest` is set even when no
  // id is returned.
  const std::size_t slash = std::min(path.find('/'), path.size());
  const auto id = parseDecimal(path.substr(0, slash), 19);
  rest = path.substr(slash);
  return id;
}

Answer loginPage(int status, std::string_view problem, const std::string& nonce, std::string_view extraHeaders = {}) {
  std::string body = "<h1>Sign in to the inspector</h1>\n";
  // htmlPage inserts the body as is, so the problem sentence is escaped here and callers pass
  // plain text.
  if (!problem.empty()) body += "<p class=\"problem\">" + htmlEscape(problem) + "</p>\n";
  body += "<p>This gateway's inspector needs its token (<code>--inspect-token</code>).</p>\n";
  body += "<form method=\"post\" action=\"/login\">\n<label for=\"token\">Token</label>\n";
  body += "<input id=\"token\" type=\"password\" name=\"token\" autocomplete=\"current-password\" required autofocus>\n";
  body += "<div class=\"buttons\"><button class=\"authorize\" type=\"submit\">Sign in</button></div>\n</form>\n";
  return {status, pageResponse(status, htmlPage("Inspector: sign in", body, nonce), nonce, extraHeaders)};
}

}  // namespace

Inspector::Inspector(std::string token, CaptureStore& store, const Counters& counters, Replays* replays,
                     Events& events, InspectorLimits limits)
    : store_(store),
      counters_(counters),
      replays_(replays),
      events_(events),
      limits_(limits),
      perAddress_(limits.maxConnectionsPerAddress),
      listenersPerAddress_(limits.maxEventStreamsPerAddress),
      streams_(limits.maxEventStreams) {
  access_.token = std::move(token);
  // New random values at each start mean that a cookie or page from an earlier run no longer
  // works.
  access_.cookie = randomHex();
  access_.csrfToken = randomHex();
  // The store keeps this callback with `this` inside, so the inspector must stay in place for as
  // long as the store may report changes. The JSON is built only when some page listens.
  store_.onChange([this](const CapturedRequest& request) {
    if (!streams_.empty()) streams_.publish("request", summaryJson(request));
  });
}

void Inspector::listening(std::string address, std::uint16_t port) {
  access_.address = std::move(address);
  access_.port = port;
}

Answer Inspector::page(const std::string& nonce) const {
  std::string html(inspectorPage);
  // The search resumes where the value was put in, so every occurrence of a placeholder is filled.
  for (const auto& [placeholder, value] : {std::pair<std::string_view, std::string_view>{"{{nonce}}", nonce},
                                           {"{{csrf}}", access_.csrfToken}})
    for (std::size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at))
      html.replace(at, placeholder.size(), value);
  // The nonce here must be the one put into the HTML, or the browser blocks the page's own script
  // and style. connect-src 'self' is what lets the script call the API and listen for events.
  const std::string policy = "Content-Security-Policy: default-src 'none'; script-src 'nonce-" + nonce +
                             "'; style-src 'nonce-" + nonce +
                             "'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'\r\n"
                             "X-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n";
  return respond(200, "text/html; charset=utf-8", html, policy);
}

std::chrono::seconds Inspector::tryToken(bool right, const Arrival& from, std::string_view how) {
  const auto now = AdmissionClock::now();
  // The log and the counters name the address as the limit counts it (an IPv6 network).
  const std::string address = addressKey(from.address);
  // The wait is checked before `right`, so a right token is turned away too while its address
  // waits, and the answer gives no hint that the guess was good.
  if (const auto wait = failedTokens_.waitLeft(from.address, now); wait.count() > 0) {
    events_.refused({Refusal::inspectorTokenWaiting, from.peer, address, std::string(how)});
    // Rounded up to whole seconds, so 2.3 seconds left is told as 3 and a client that obeys does
    // not come back early. A result above zero means refused.
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
  }
  // Zero means only that no wait applies. It is returned for a wrong token as well, so the caller
  // must still check the token itself.
  if (right) return std::chrono::seconds(0);
  const FailedTokens::Recorded recorded = failedTokens_.recordFailure(from.address, now);
  events_.refused({Refusal::inspectorTokenRefused, from.peer, address, std::string(how)});
  if (recorded.allBlocked) events_.refused({Refusal::tokensBlockedForAll, from.peer, address, "sign-in to the inspector"});
  return std::chrono::seconds(0);
}

// The login form's post: the right token gives the browser the cookie, never the token.
Answer Inspector::login(const RequestHead& request, std::string_view form, std::string_view host,
                        const std::string& nonce, const Arrival& from) {
  // A post without an Origin is let through here, unlike in fromOwnPage; a foreign or repeated one
  // is refused. This comes before the token check, so such posts do not count as failed tokens.
  const auto origins = fieldValues(request, "Origin");
  if (origins.size() > 1 || (origins.size() == 1 && origins[0] != "http://" + std::string(host)))
    return loginPage(403, "The form was not sent from this page.", nonce);
  // A missing or repeated field is compared as empty text. answer() calls this only when a token
  // is set, so empty text is always wrong.
  const bool right = constantTimeEquals(access_.token, formValue(form, "token").value_or(""));
  if (const auto wait = tryToken(right, from, "the login form"); wait.count() > 0)
    return loginPage(429, "Too many wrong tokens from your address; try again in " + std::to_string(wait.count()) +
                              " seconds.", nonce, "Retry-After: " + std::to_string(wait.count()) + "\r\n");
  if (!right) return loginPage(403, "That token is not accepted.", nonce);
  // A 303 makes the browser fetch "/" with GET, now with the cookie, so reloading that page does
  // not post the token again.
  return respond(303, "text/plain; charset=utf-8", "Signed in.\n", loginCookieHeader(access_) + "Location: /\r\n");
}

asio::awaitable<Answer> Inspector::replay(std::uint64_t id) {
  // Points into the store, so it holds only until the coroutine first waits.
  const CapturedRequest* request = store_.find(id);
  if (!request) co_return jsonError(404, "no such request");
  // Checked before the cut flag, because a body still arriving may yet be cut.
  if (!request->ended()) co_return jsonError(409, "the request is still under way");
  if (request->requestBodyCut) co_return jsonError(409, "the request's body was cut, so it cannot be sent again whole");
  if (!replays_) co_return jsonError(503, "this gateway cannot send requests again");
  // The entry may go while the replay starts; what it needs is copied first.
  std::string tunnel = request->tunnel;
  // replayBytes builds its own string before the coroutine can suspend. After this await `request`
  // may dangle, so only `started` is used below.
  const Replays::Started started = co_await replays_->replay(std::move(tunnel), replayBytes(*request), id);
  switch (started.outcome) {
    case Replays::Outcome::started: co_return json(202, "{\"id\":" + std::to_string(started.id) + "}");
    case Replays::Outcome::notLive: co_return jsonError(503, "the tunnel is not online");
    case Replays::Outcome::full: co_return jsonError(503, "too many requests are waiting for the tunnel");
  }
  co_return jsonError(503, "the request was not sent");
}

asio::awaitable<Answer> Inspector::answer(ByteStream& connection, const RequestRead& read, const Arrival& from,
                                          bool& eventStream) {
  // handle() calls this only when a request was read. `path` and `query` below are views into it,
  // and it stays in handle()'s frame until the answer is done.
  const RequestHead& request = *read.request;
  const HostLookup host = requestHost(request);
  if (!host.error.empty()) co_return text(400, "The request is malformed: " + host.error + ".");
  if (!hostAllowed(access_, host.host)) co_return text(403, "This is the gateway's inspector; its Host must name it.");
  const auto [path, query] = splitTarget(request.target);
  // HEAD is answered as GET, and handle() drops the body.
  const bool get = request.method == "GET" || request.method == "HEAD";
  const std::string nonce = randomHex();

  // Stands before the credential check, since whoever signs in has no credential yet. Without a
  // token set there is nothing to sign in to, and the path ends in the 404 below.
  if (path == "/login" && request.method == "POST" && !access_.token.empty()) {
    const auto lengths = fieldValues(request, "Content-Length");
    // The body is read by its length alone, so there must be exactly one Content-Length and no
    // Transfer-Encoding to contradict it.
    const auto length = lengths.size() == 1 ? parseDecimal(lengths[0], 4) : std::nullopt;
    if (!length || *length > maxForm || !fieldValues(request, "Transfer-Encoding").empty())
      co_return loginPage(400, "The form must come with one Content-Length of at most 1 KiB.", nonce);
    // Part of the form may have come along with the head: with a length of 20 and 8 bytes already
    // here, 12 are still to be read. Anything beyond the length is cut off by the resize.
    std::string form = read.read.bytes.substr(read.read.headLength);
    if (!co_await readUpTo(connection, form, *length, limits_.headTimeout)) co_return Answer{};
    form.resize(*length);
    co_return login(request, form, host.host, nonce, from);
  }
  const Credential shown = credentialOf(access_, request);
  // Only Bearer tokens count toward the limit on guesses. A signed-in browser is not held up by
  // wrong tokens from its address, and a request that shows nothing is not counted as a guess.
  if (shown == Credential::token || shown == Credential::wrongToken) {
    if (const auto wait = tryToken(shown == Credential::token, from, "a Bearer header"); wait.count() > 0)
      co_return respond(429, "application/json",
                        errorJson("too many wrong tokens from this address; try again in " +
                                  std::to_string(wait.count()) + " seconds"),
                        "Retry-After: " + std::to_string(wait.count()) + "\r\n");
  }
  if (shown == Credential::wrongToken || shown == Credential::none) {
    // A browser opening the start page gets the form; other paths get a 401 in JSON, which a
    // script can tell from a real answer.
    if (path == "/" && get) co_return loginPage(200, {}, nonce);
    co_return respond(401, "application/json", errorJson("the inspector's token is needed"),
                      "WWW-Authenticate: Bearer realm=\"quillmoor inspector\"\r\n");
  }

  if (path == "/" && get) co_return page(nonce);
  if (path == "/metrics" && get)
    co_return respond(200, "text/plain; version=0.0.4; charset=utf-8",
                      metricsText(counters_, {store_.size(), store_.bytes()}));
  // HEAD is left out, as an event stream has no whole answer whose head could be sent alone.
  if (path == "/api/events" && request.method == "GET") {
    if (streams_.full() || listenersPerAddress_.count(from.address) >= listenersPerAddress_.limit())
      co_return jsonError(503, "too many pages are listening already");
    // Tells handle() to serve the stream, because that needs the tracked connection, which this
    // method does not have.
    eventStream = true;
    co_return Answer{};
  }
  // Without a single `tunnel` field in the query the list covers all tunnels.
  if (path == "/api/requests" && get) co_return json(200, listJson(store_.newestFirst(formValue(query, "tunnel"))));
  constexpr std::string_view requests = "/api/requests/";
  if (path.starts_with(requests)) {
    std::string_view rest;
    const auto id = idIn(path.substr(requests.size()), rest);
    if (!id) co_return jsonError(404, "no such request");
    if (rest.empty() && get) {
      const CapturedRequest* found = store_.find(*id);
      co_return found ? json(200, detailJson(*found)) : jsonError(404, "no such request");
    }
    if (rest == "/replay" && request.method == "POST") {
      // A replay sends a request to the tunnel again, so being let in is not enough: with no token
      // set, another site's page could otherwise have a visitor's browser post here.
      if (!fromOwnPage(access_, request, host.host))
        co_return jsonError(403, "a replay must come from the inspector's page, with its CSRF token");
      co_return co_await replay(*id);
    }
    // A known path with the wrong method gets 405; anything else after the id falls through to
    // 404.
    if (rest.empty() || rest == "/replay") co_return jsonError(405, "method not allowed here");
  }
  co_return jsonError(404, "there is nothing here");
}

asio::awaitable<void> Inspector::handle(Arrival arrival) {
  const auto connection = std::make_shared<TcpStream>(std::move(arrival.socket));
  // Past the overall limit or during shutdown the connection is closed unanswered, before any of
  // it is read.
  if (connections_.ending() || connections_.size() >= limits_.maxConnections) co_return connection->close();
  // The ticket holds the address's place while this coroutine runs, so it must stay a named local.
  const PeerCounts::Ticket place = perAddress_.admit(arrival.address);
  if (!place) {
    events_.refused({Refusal::inspectorAddressFull, arrival.peer, addressKey(arrival.address),
                     std::to_string(perAddress_.limit())});
    co_return connection->close();
  }
  // The weak pointer lets the tracking end a connection without keeping it alive.
  Connections::Tracked tracked = connections_.track([weak = std::weak_ptr(connection)] {
    if (auto connection = weak.lock()) connection->close();
  });
  const RequestRead read = co_await readRequest(*connection, {limits_.maxHeadBytes, limits_.headTimeout});
  if (read.refusal) co_return co_await replyAndClose(*connection, text(read.refusal->status, read.refusal->message).response);
  // Neither a refusal nor a request means there is nothing to answer.
  if (!read.request) co_return connection->close();
  bool eventStream = false;
  Answer answered = co_await answer(*connection, read, arrival, eventStream);
  if (eventStream) {
    // Checked in answer(), with nothing awaited since, so the place is there.
    const PeerCounts::Ticket listening = listenersPerAddress_.admit(arrival.address);
    // `listening` stays in this frame while serve() runs, so the address's place as a listener is
    // freed when the stream ends.
    co_return co_await streams_.serve(connection, tracked);
  }
  if (answered.status == 0) co_return connection->close();
  // Keeps everything through the blank line, whose four bytes the + 4 covers; the headers still
  // give the full body's length. An answer with status 0 has no text to search and has returned
  // above.
  if (read.request->method == "HEAD") answered.response.resize(answered.response.find("\r\n\r\n") + 4);
  co_await replyAndClose(*connection, std::move(answered.response));
}

}  // namespace quillmoor::gateway
