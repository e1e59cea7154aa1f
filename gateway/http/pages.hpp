#pragma once
// Responses the gateway writes itself: error pages on the public port and the
// authorization pages. Pure functions, so tests check the exact bytes.
#include <string>
#include <string_view>

namespace quillmoor::gateway {

std::string htmlEscape(std::string_view text);

std::string_view reasonPhrase(int status);

// A whole HTTP/1.1 response that closes the connection. The page's one inline style
// is allowed by `nonce` alone; nothing else may load, run or frame it.
std::string pageResponse(int status, std::string_view html, std::string_view nonce,
                         std::string_view extraHeaders = {});

// A small HTML document; `bodyHtml` is inserted as is, so callers escape what they insert.
std::string htmlPage(std::string_view title, std::string_view bodyHtml, std::string_view nonce);

// The gateway's one refusal page, for public requests and the authorization page alike:
// status, title and one escaped sentence.
std::string errorPage(int status, std::string_view message, std::string_view nonce);

// That page as a whole response, with `extraHeaders` (each with its CRLF) before it.
std::string errorResponse(int status, std::string_view message, std::string_view nonce,
                          std::string_view extraHeaders = {});

struct AuthorizationView {
  std::string sessionId;
  std::string csrfToken;
  std::string subdomain;   // the name the tunnel will get
  std::string requested;   // as the client asked for it ("random" for a generated one)
  std::string publicUrl;
  std::string client;      // the client's address
};

// The page with the Authorize and Deny buttons; both post the session and its CSRF token.
std::string authorizationPage(const AuthorizationView& view, std::string_view nonce);

// The sign-in form shown before the decision: the person authorizing proves with an
// authtoken from the gateway's tokens file that they may decide. `problem` is an escaped
// sentence shown above the form, or empty.
std::string signInPage(std::string_view sessionId, std::string_view problem, std::string_view nonce);

// Shown after a decision.
std::string decisionPage(bool authorized, std::string_view publicUrl, std::string_view nonce);

}  // namespace quillmoor::gateway
