// The authorization page over HTTP, with --require-auth and a scripted client: sign-in
// with an authtoken, then the decision.
#include <fstream>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"

namespace {

using namespace gateway_testing;

// Both this token and the wrong one the tests send contain "s3cret", so a search for that piece
// shows whether either of them leaked into a response or the log.
constexpr const char* token = "page-s3cret-token";

// GoogleTest builds a new fixture object for each test, so each starts with its own gateway, and
// no names, sign-ins or counts of failures carry over from the test before.
class AuthPage : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use the
  // gateway's ports without checking that it started.
  void SetUp() override { ASSERT_TRUE(gateway.started()) << gateway.log(); }

  // Runs inside the initializer of `gateway`, before the fixture is complete, so it is static and
  // is handed the directory. The stream is a temporary that ends with its statement: the file is
  // written and closed before the path is returned.
  static std::string writeTokens(const TempDir& dir) {
    std::ofstream(dir.file("tokens")) << token << "\n";
    return dir.file("tokens");
  }

  // A client that asked for `name` and got PENDING_AUTH, kept in `keep`; returns its session id.
  std::string pendingClient(const std::string& name, Conn* keep = nullptr) {
    // The connection must outlive this call, because the gateway ends a waiting session once its
    // client disconnects. It is therefore moved into `*keep`, or into `client` when no `keep` is
    // given; a test with two waiting clients has to pass `keep` for one of them.
    auto conn = connectTo("127.0.0.1", gateway.controlPort);
    EXPECT_TRUE(conn);
    conn->send("REGISTER " + name + "\n");
    const std::string reply = conn->readLine().value_or("");
    std::smatch match;
    // The match must cover the whole reply, line feed included, so a refusal or a SUCCESS fails
    // here. `match` points into `reply`, which therefore has to be a named variable that lives
    // until the id is copied out.
    EXPECT_TRUE(std::regex_match(reply, match, std::regex("PENDING_AUTH ([0-9a-f]{32})\n"))) << reply;
    (keep ? *keep : client) = std::move(*conn);
    return match[1];
  }

  std::optional<HttpResponse> get(const std::string& target, const std::string& extra = {}) {
    return publicRequest(gateway.authPort, "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(gateway.authPort) + "\r\n" + extra + "\r\n");
  }

  std::optional<HttpResponse> post(const std::string& form, const std::string& extra = {}) {
    return publicRequest(gateway.authPort,
                         "POST /developer-tunnels/auth HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.authPort) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n" + extra + "\r\n" + form);
  }

  // Signs in with `withToken` on the form for `session`; the response.
  std::optional<HttpResponse> signInWith(const std::string& session, const std::string& withToken) {
    // A sign-in carries no CSRF token, unlike the other two decisions. The session only says where
    // to go next: the answer is 303 back to its page, or 404 if it has gone, and the cookie is set
    // in both cases.
    return post("session=" + session + "&token=" + withToken + "&decision=signin");
  }

  // The Cookie header line of someone signed in with the gateway's token.
  std::string signedIn(const std::string& session) {
    const auto response = signInWith(session, token);
    std::smatch match;
    // The capture stops at the semicolon, leaving out attributes such as Path, because a Cookie
    // header carries just the name and value.
    if (!response || !std::regex_search(response->head, match, std::regex("\r\nSet-Cookie: (quillmoor_signin=[0-9a-f]{32});"))) {
      // The failure is recorded without ending the test; the empty string then makes the following
      // request go out without a cookie, as from someone not signed in.
      ADD_FAILURE() << "no sign-in cookie: " << (response ? response->head : "no response");
      return {};
    }
    // The CRLF at the end lets the result be passed as `extra` directly, or be joined with further
    // header lines.
    return "Cookie: " + match[1].str() + "\r\n";
  }

  // Returns an empty string both when there was no response and when the page has no such field.
  // The pattern takes any length, so callers check for 32 digits, which also proves that the page
  // was the one for someone signed in.
  static std::string csrfOf(const std::optional<HttpResponse>& page) {
    std::smatch match;
    if (!page || !std::regex_search(page->body, match, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))) return {};
    return match[1];
  }

  // No response becomes 0, which is no HTTP status, so a comparison fails with a readable value
  // instead of reading an empty optional.
  static int statusOf(const std::optional<HttpResponse>& response) { return response ? response->status : 0; }

  // The order of these members matters: the gateway's initializer writes the tokens file into
  // `dir`, so `dir` must be declared first. Destruction runs the other way, so the directory
  // outlives the gateway that was given a path in it.
  TempDir dir;
  GatewayProcess gateway{{"--tokens-file", writeTokens(dir), "--require-auth"}};
  // Holds the connection of the latest pendingClient() call without `keep`. The gateway's verdict
  // arrives on it, and closing it ends the waiting session.
  Conn client;
};

TEST_F(AuthPage, ShowsTheWaitingTunnelWithBothButtonsAndStrictHeaders) {
  const std::string session = pendingClient("my-app");
  const auto page = get("/developer-tunnels/auth?session=" + session, signedIn(session));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<code>my-app</code>"), std::string::npos);
  EXPECT_NE(page->body.find(">Authorize</button>"), std::string::npos);
  EXPECT_NE(page->body.find(">Deny</button>"), std::string::npos);
  EXPECT_EQ(csrfOf(page).size(), 32u);
  // The CRLF on both sides demands exactly this header line. The policy below is matched only up
  // to its first directive, so the rest of it may change without breaking the test.
  EXPECT_NE(page->head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(page->head.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
  EXPECT_TRUE(gateway.process().waitStderr("Tunnel my-app waits for authorization in the browser"));
}

TEST_F(AuthPage, AuthorizeSendsSuccessAndTheSessionIsUsedUp) {
  const std::string session = pendingClient("app");
  const std::string cookie = signedIn(session);
  // The token has to be read from the page as a signed-in visitor sees it; without the cookie the
  // page shows the sign-in form, which has no CSRF field.
  const std::string csrf = csrfOf(get("/developer-tunnels/auth?session=" + session, cookie));

  // As a browser posts it: same-origin, so with an Origin that names this page's host.
  const auto done = post("session=" + session + "&csrf=" + csrf + "&decision=authorize",
                         cookie + "Origin: http://127.0.0.1:" + std::to_string(gateway.authPort) + "\r\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("Tunnel authorized"), std::string::npos);
  // The verdict reaches the client on the control connection it has held open since its REGISTER
  // line, not through the browser.
  EXPECT_EQ(client.readLine(), "SUCCESS app\n");

  // The cookie and CSRF token were good a moment ago, so the 404 comes from the session being
  // gone. A later "deny" therefore cannot reverse the authorization.
  EXPECT_EQ(statusOf(get("/developer-tunnels/auth?session=" + session, cookie)), 404);
  EXPECT_EQ(statusOf(post("session=" + session + "&csrf=" + csrf + "&decision=deny", cookie)), 404);
}

TEST_F(AuthPage, DenySendsARefusalAndFreesTheName) {
  const std::string session = pendingClient("app");
  const std::string cookie = signedIn(session);
  const std::string csrf = csrfOf(get("/developer-tunnels/auth?session=" + session, cookie));
  // The fields come in another order than in the authorizing test, and no Origin is sent: neither
  // the order nor a missing Origin may make the gateway refuse the form.
  const auto done = post("decision=deny&csrf=" + csrf + "&session=" + session, cookie);
  ASSERT_TRUE(done);
  EXPECT_NE(done->body.find("Tunnel denied"), std::string::npos);
  EXPECT_EQ(client.readLine(), "ERROR authorization was denied in the browser\n");
  EXPECT_TRUE(client.waitClosed());

  // pendingClient() itself expects a PENDING_AUTH reply, so this call fails the test if "app" is
  // still held.
  pendingClient("app");  // the name is free again
}

TEST_F(AuthPage, FormsThatDidNotComeFromThePageAreRefused) {
  const std::string session = pendingClient("app");
  const std::string cookie = signedIn(session);
  const std::string csrf = csrfOf(get("/developer-tunnels/auth?session=" + session, cookie));
  ASSERT_EQ(csrf.size(), 32u);
  // One digit changed, never to itself: a fixed prefix would be the real token once in 256 runs.
  std::string wrongCsrf = csrf;
  wrongCsrf[0] = csrf[0] == '0' ? '1' : '0';
  Conn otherClient;
  const std::string otherCsrf =
      csrfOf(get("/developer-tunnels/auth?session=" + pendingClient("other", &otherClient), cookie));
  struct Case {
    const char* name;
    std::string form;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"wrong csrf token", "session=" + session + "&csrf=" + wrongCsrf + "&decision=authorize", "", 403},
      {"another session's csrf token", "session=" + session + "&csrf=" + otherCsrf + "&decision=authorize", "", 403},
      {"no csrf token", "session=" + session + "&decision=authorize", "", 400},
      {"unknown decision", "session=" + session + "&csrf=" + csrf + "&decision=maybe", "", 400},
      {"foreign origin", "session=" + session + "&csrf=" + csrf + "&decision=authorize",
       "Origin: http://evil.example\r\n", 403},
      {"opaque origin", "session=" + session + "&csrf=" + csrf + "&decision=authorize", "Origin: null\r\n", 403},
      {"unknown session", "session=feed&csrf=" + csrf + "&decision=authorize", "", 404},
  };
  for (const auto& c : cases) {
    const auto response = post(c.form, cookie + c.extra);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
  }
  // None of them decided anything: the page still shows the session.
  EXPECT_EQ(statusOf(get("/developer-tunnels/auth?session=" + session, cookie)), 200);
  EXPECT_FALSE(client.readLine(200ms));
}

// Only the gateway's own names reach the page: a rebinding name or a tunnel's name, on the
// page's port, get 421 before anything is looked at, a sign-in form included.
TEST_F(AuthPage, OtherHostsMethodsPathsAndFramingsAreRefused) {
  const std::string session = pendingClient("app");
  const std::string port = std::to_string(gateway.authPort);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // Only the request line: each case adds its own Host header and the blank line that ends the
  // head.
  const std::string page = "GET /developer-tunnels/auth?session=" + session + " HTTP/1.1\r\n";
  // Carries the right token on purpose. If the Host were checked too late, this form would really
  // sign in, and the log check at the end of the test would show it.
  const std::string signIn = "session=" + session + "&token=" + token + "&decision=signin";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The Host must name the loopback and the page's own port; letter case does not matter, but
  // leaving the port out does. The 200 cases have no cookie and get the sign-in form. The large
  // form sends only its head, so 413 has to follow from the announced 5000 bytes without waiting
  // for them.
  const Case cases[] = {
      {"localhost", page + "Host: LocalHost:" + port + "\r\n\r\n", 200},
      {"the IPv6 loopback", page + "Host: [::1]:" + port + "\r\n\r\n", 200},
      {"a rebinding name", page + "Host: rebind.example:" + port + "\r\n\r\n", 421},
      {"a tunnel's name", page + "Host: app.localhost:8080\r\n\r\n", 421},
      {"localhost on another port", page + "Host: localhost:1\r\n\r\n", 421},
      {"localhost without the port", page + "Host: localhost\r\n\r\n", 421},
      {"a sign-in through a rebinding name",
       "POST /developer-tunnels/auth HTTP/1.1\r\nHost: rebind.example:" + port +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(signIn.size()) + "\r\n\r\n" + signIn,
       421},
      {"unknown session", "GET /developer-tunnels/auth?session=0000 HTTP/1.1\r\n" + host + "\r\n", 404},
      {"no session", "GET /developer-tunnels/auth HTTP/1.1\r\n" + host + "\r\n", 404},
      {"other path", "GET /developer-tunnels/auth/x?session=" + session + " HTTP/1.1\r\n" + host + "\r\n", 404},
      {"other method", "DELETE /developer-tunnels/auth?session=" + session + " HTTP/1.1\r\n" + host + "\r\n", 405},
      {"chunked form", "POST /developer-tunnels/auth HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"large form", "POST /developer-tunnels/auth HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", 413},
      {"not a form", "POST /developer-tunnels/auth HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n", 415},
      {"malformed", "GET /developer-tunnels/auth HTTP/9\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto response = publicRequest(gateway.authPort, c.request);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
  }
  // Index 10 is the "other method" case, so a case added above it shifts this number. The request
  // is sent again because the loop does not keep its responses.
  EXPECT_NE(publicRequest(gateway.authPort, cases[10].request)->head.find("\r\nAllow: GET, POST\r\n"), std::string::npos);
  EXPECT_EQ(gateway.log().find("signed in"), std::string::npos) << "the rebinding sign-in did not count";
}

// Behind a proxy the page has a public name of its own, on whatever port the proxy uses.
TEST(AuthPageHost, ThePublicNameIsAnsweredOnAnyPort) {
  // No session exists here, so 404 is the sign of an accepted name: the request got past the Host
  // check, which would have answered 421. The parent domain of the configured name is not
  // accepted.
  GatewayProcess gateway{{"--auth-host", "auth.example.test"}};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  const std::pair<const char*, int> cases[] = {
      {"auth.example.test", 404}, {"Auth.Example.Test:443", 404}, {"other.example.test", 421},
      {"example.test", 421}};
  for (const auto& [host, status] : cases) {
    const auto response = publicRequest(gateway.authPort, getRequest(host, "/developer-tunnels/auth?session=x"));
    EXPECT_EQ(response ? response->status : 0, status) << host;
  }
}

TEST_F(AuthPage, AClientThatLeavesWhileWaitingEndsItsSession) {
  const std::string session = pendingClient("app");
  client.close();
  // The gateway notices the closed connection in its own time, hence the polling. No cookie is
  // needed to tell the outcomes apart: a live session answers 200 with the sign-in form, a
  // finished one 404.
  EXPECT_TRUE(eventually([&] {
    const auto page = get("/developer-tunnels/auth?session=" + session);
    return page && page->status == 404;
  }));
  pendingClient("app");  // and frees the name
}

// The client being authorized knows its session id, and could learn a CSRF token: neither
// lets it decide, since only someone signed in with an authtoken may.
TEST_F(AuthPage, TheClientCannotAuthorizeItself) {
  const std::string session = pendingClient("app");
  const auto asClient = get("/developer-tunnels/auth?session=" + session);
  ASSERT_TRUE(asClient);
  EXPECT_EQ(asClient->status, 200);
  EXPECT_NE(asClient->body.find("name=\"token\""), std::string::npos) << "the sign-in form:\n" << asClient->body;
  EXPECT_EQ(asClient->body.find("csrf"), std::string::npos) << asClient->body;
  EXPECT_EQ(asClient->body.find(">Authorize</button>"), std::string::npos) << asClient->body;

  // A genuine CSRF token, taken from a real sign-in, so that the attempts below can fail only for
  // want of a valid sign-in cookie.
  const std::string csrf = csrfOf(get("/developer-tunnels/auth?session=" + session, signedIn(session)));
  ASSERT_EQ(csrf.size(), 32u);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(gateway.authPort) + "\r\n";
  const std::string form = "session=" + session + "&csrf=" + csrf + "&decision=authorize";
  // The first two attempts also send the page's own Origin, so a correct Origin does not stand in
  // for a sign-in either. The next two try values the client could know or learn as the cookie.
  const struct {
    const char* name;
    std::string extra;
  } attempts[] = {
      {"no cookie", origin},
      {"the session id as the cookie", origin + "Cookie: quillmoor_signin=" + session + "\r\n"},
      {"the csrf token as the cookie", "Cookie: quillmoor_signin=" + csrf + "\r\n"},
      {"an empty cookie", "Cookie: quillmoor_signin=\r\n"},
  };
  for (const auto& attempt : attempts) {
    const auto response = post(form, attempt.extra);
    ASSERT_TRUE(response) << attempt.name;
    EXPECT_EQ(response->status, 403) << attempt.name;
    EXPECT_NE(response->body.find("Sign in with an authtoken"), std::string::npos) << attempt.name;
  }
  EXPECT_FALSE(client.readLine(300ms)) << "the client is still waiting";
  EXPECT_TRUE(gateway.process().waitStderr("Authorization page: refused a decision from 127.0.0.1:"));
  // The refused attempts did not use the session up: someone who signs in now still finds it
  // waiting.
  EXPECT_EQ(statusOf(get("/developer-tunnels/auth?session=" + session, signedIn(session))), 200);
}

TEST_F(AuthPage, SigningInSetsAStrictCookieWithARandomIdAndNeverShowsTheToken) {
  const std::string session = pendingClient("app");
  const auto refused = signInWith(session, "wrong-s3cret-token");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("That authtoken is not accepted."), std::string::npos);
  EXPECT_EQ(refused->head.find("Set-Cookie"), std::string::npos);

  const auto done = signInWith(session, token);
  ASSERT_TRUE(done);
  // 303 makes the browser fetch the Location with GET, so reloading the page it lands on does not
  // send the token again.
  EXPECT_EQ(done->status, 303);
  EXPECT_NE(done->head.find("\r\nLocation: /developer-tunnels/auth?session=" + session + "\r\n"), std::string::npos)
      << done->head;
  // HttpOnly keeps the id from scripts in the page, and SameSite=Strict keeps the browser from
  // attaching it to requests that other sites start.
  EXPECT_TRUE(std::regex_search(done->head, std::regex("\r\nSet-Cookie: quillmoor_signin=[0-9a-f]{32}; "
                                                       "Path=/developer-tunnels; HttpOnly; SameSite=Strict")))
      << done->head;
  EXPECT_EQ((done->head + done->body).find("s3cret"), std::string::npos);
  EXPECT_NE(signedIn(session), signedIn(session)) << "each sign-in gets its own id";
  // Waiting for this line first makes the next check meaningful: by then the log holds the entry
  // where a token would be most likely to show up.
  EXPECT_TRUE(gateway.process().waitStderr("Authorization page: signed in from 127.0.0.1:"));
  EXPECT_EQ(gateway.log().find("s3cret"), std::string::npos) << gateway.log();
}

// The tunnel whose link was opened goes while its page is open: signing in there answers
// 404 for the link, and the sign-in still holds, so the next link needs none.
TEST_F(AuthPage, SigningInOnAPageWhoseTunnelHasGoneAnswers404AndTheSignInHolds) {
  const std::string gone = pendingClient("gone");
  client.close();
  ASSERT_TRUE(gateway.process().waitStderr("Tunnel gone while waiting for authorization: gone")) << gateway.log();
  // The log line alone does not prove that the page has caught up, so the test also waits for the
  // 404 before it signs in.
  ASSERT_TRUE(eventually([&] { return statusOf(get("/developer-tunnels/auth?session=" + gone)) == 404; }));

  const auto signedInThere = signInWith(gone, token);
  ASSERT_TRUE(signedInThere);
  EXPECT_EQ(signedInThere->status, 404);
  EXPECT_NE(signedInThere->body.find("unknown or has already been used"), std::string::npos) << signedInThere->body;
  EXPECT_EQ(signedInThere->head.find("\r\nLocation:"), std::string::npos) << "no way on to a session that is gone";
  std::smatch match;
  ASSERT_TRUE(std::regex_search(signedInThere->head, match, std::regex("\r\nSet-Cookie: (quillmoor_signin=[0-9a-f]{32});")))
      << signedInThere->head;

  Conn next;
  // This session did not exist when the cookie was issued, so a page with buttons shows that a
  // sign-in belongs to the visitor and not to the link it was made on.
  const std::string session = pendingClient("next", &next);
  const auto page = get("/developer-tunnels/auth?session=" + session, "Cookie: " + match[1].str() + "\r\n");
  EXPECT_EQ(csrfOf(page).size(), 32u) << "the next link shows its buttons at once";
}

// A browser may hold a stale sign-in beside a valid one (the gateway restarted, or two
// paths set one): every value is checked, wherever it stands.
TEST_F(AuthPage, EverySignInCookieIsChecked) {
  const std::string session = pendingClient("app");
  // Cutting off "Cookie: " leaves the pair with its CRLF, which is why the header lines built
  // below add none at the end.
  const std::string valid = signedIn(session).substr(std::string("Cookie: ").size());  // "quillmoor_signin=...\r\n"
  // Has the shape of a real cookie, 32 hex digits, so it is not set aside for its form but has to
  // be looked up and found unknown.
  const std::string stale = "quillmoor_signin=" + std::string(32, '0');
  const struct {
    const char* name;
    std::string cookies;
  } cases[] = {
      {"a stale one first in the same header", "Cookie: " + stale + "; " + valid},
      {"a stale one in the header before", "Cookie: " + stale + "\r\nCookie: " + valid},
  };
  for (const auto& c : cases) {
    const auto page = get("/developer-tunnels/auth?session=" + session, c.cookies);
    EXPECT_EQ(csrfOf(page).size(), 32u) << c.name << ": the page for someone signed in";
  }
}

// Failed sign-ins block further sign-ins from the address, and failed registrations
// further registrations, each use on its own: a page that a rebinding name makes anyone's
// browser post to must not lock a developer's registrations out, nor the other way round.
TEST_F(AuthPage, FailedSignInsAndFailedRegistrationsAreCountedApart) {
  const std::string session = pendingClient("app");
  const auto retryAfter = [](const std::optional<HttpResponse>& response) {
    const std::size_t field = response ? response->head.find("\r\nRetry-After: ") : std::string::npos;
    return field == std::string::npos ? -1 : std::stoi(response->head.substr(field + 15));
  };
  for (int i = 0; i < 5; ++i) {
    const auto refused = signInWith(session, "guess-" + std::to_string(i));
    EXPECT_EQ(statusOf(refused), 403) << i;
    EXPECT_EQ(retryAfter(refused), -1) << i << ": a refused token is no reason to wait";
  }
  const auto blocked = signInWith(session, token);
  EXPECT_EQ(statusOf(blocked), 429) << "blocked, even with the right token";
  // The seconds left in the address's minute, as the page's own text says them.
  const int wait = retryAfter(blocked);
  EXPECT_GT(wait, 50) << (blocked ? blocked->head : "no response");
  EXPECT_LE(wait, 60) << (blocked ? blocked->head : "no response");
  EXPECT_NE(blocked ? blocked->body.find("try again in " + std::to_string(wait) + " seconds") : std::string::npos,
            std::string::npos);
  auto registration = connectTo("127.0.0.1", gateway.controlPort);
  ASSERT_TRUE(registration && registration->send(std::string("REGISTER other token=") + token + "\n"));
  EXPECT_EQ(registration->readLine(), "SUCCESS other\n") << "registrations are not blocked by failed sign-ins";
  EXPECT_TRUE(gateway.process().waitStderr("Refusing sign-ins on the authorization page from 127.0.0.1 for a minute"));

  // Another address guesses at registration, then signs in on the page.
  for (int i = 0; i < 6; ++i) {
    auto guess = connectFrom("127.0.0.3", "127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(guess && guess->send("REGISTER guess token=guess-" + std::to_string(i) + "\n"));
    EXPECT_TRUE(guess->readLine().value_or("").starts_with("ERROR ")) << i;
  }
  const std::string form = "session=" + session + "&token=" + token + "&decision=signin";
  auto page = connectFrom("127.0.0.3", "127.0.0.1", gateway.authPort);
  ASSERT_TRUE(page && page->send("POST /developer-tunnels/auth HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(gateway.authPort) +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(form.size()) + "\r\n\r\n" + form));
  EXPECT_EQ(statusOf(readResponse(*page)), 303) << "sign-ins are not blocked by failed registrations";
}

TEST(AuthTimeout, AWaitingAuthorizationEndsAndFreesItsName) {
  TempDir dir;
  std::ofstream(dir.file("tokens")) << token << "\n";
  // One second keeps the test short, while the wait of 3000 ms for the verdict below leaves room
  // for a slow machine. The fixture's gateway lacks this option, so the test starts its own.
  GatewayProcess gateway{{"--tokens-file", dir.file("tokens"), "--require-auth", "--auth-timeout", "1"}};
  ASSERT_TRUE(gateway.started()) << gateway.log();
  for (int round = 0; round < 2; ++round) {  // the second finds the name free again
    auto conn = connectTo("127.0.0.1", gateway.controlPort);
    ASSERT_TRUE(conn && conn->send("REGISTER app\n"));
    EXPECT_TRUE(conn->readLine().value_or("").starts_with("PENDING_AUTH ")) << round;
    EXPECT_EQ(conn->readLine(3000ms), "ERROR authorization timed out\n") << round;
    EXPECT_TRUE(conn->waitClosed());
  }
}

}  // namespace
