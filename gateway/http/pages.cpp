/*
 * Builds the HTML pages and the raw HTTP/1.1 responses as plain strings and keeps no state between
 * calls. Each page function composes a body fragment, escapes the values it inserts and hands the
 * fragment to htmlPage, which adds the document shell and the shared style. pageResponse then puts
 * the status line and headers before finished HTML. errorResponse does both steps at once, while
 * the other page functions return HTML alone. The same nonce must reach both steps, as a browser
 * applies the style only when the style element and the Content-Security-Policy header carry equal
 * values.
 */
#include "gateway/http/pages.hpp"

namespace quillmoor::gateway {
namespace {

// Inserted into the style element unescaped, so it must not contain a closing style tag. The
// policy in pageResponse starts from default-src 'none', so a rule that loads a font or an image
// would be blocked, and style attributes on elements would be ignored because only the nonce
// admits styles.
constexpr std::string_view style = R"(
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
background:#f4f5f7;color:#1d2330;font:16px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif}
main{background:#fff;max-width:30rem;width:calc(100% - 2rem);padding:2rem;border-radius:12px;
box-shadow:0 1px 3px rgba(0,0,0,.12),0 8px 24px rgba(0,0,0,.06)}
h1{font-size:1.35rem;margin:0 0 1rem}
p{margin:0 0 1rem}
dl{display:grid;grid-template-columns:auto 1fr;gap:.35rem 1rem;margin:0 0 1.5rem}
dt{color:#5b6474}
dd{margin:0;word-break:break-all}
code{font:.95em ui-monospace,SFMono-Regular,Menlo,monospace}
.buttons{display:flex;gap:.75rem}
button{flex:1;font:inherit;font-weight:600;padding:.6rem 1rem;border-radius:8px;border:1px solid transparent;cursor:pointer}
.authorize{background:#1f7a4d;color:#fff}
.authorize:hover{background:#186240}
.deny{background:#fff;color:#a02828;border-color:#d9b3b3}
.deny:hover{background:#fbeeee}
.muted{color:#5b6474;font-size:.9rem;margin:1rem 0 0}
label{display:block;font-weight:600;margin:0 0 .35rem}
input[type=password]{box-sizing:border-box;width:100%;font:inherit;padding:.5rem .6rem;border:1px solid #c5cad3;border-radius:8px;margin:0 0 1rem}
.problem{color:#a02828}
)";

}  // namespace

// Works byte by byte; UTF-8 text passes unchanged, since no byte of a multi-byte character equals
// one of these five. Quotes are replaced too, so the result fits inside quoted attributes as well
// as in text. Escape once only: a second pass turns "&lt;" into "&amp;lt;", which shows as "&lt;"
// on the page.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any other status still gives a well-formed status line, such as "HTTP/1.1 500 Error", so a
    // status newly put to use needs its own case here to get its phrase.
    default: return "Error";
  }
}

std::string pageResponse(int status, std::string_view html, std::string_view nonce,
                         std::string_view extraHeaders) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  response += "Content-Type: text/html; charset=utf-8\r\n";
  // Counts bytes, not characters ("é" in UTF-8 counts 2), and must match exactly what is appended
  // after the head.
  response += "Content-Length: " + std::to_string(html.size()) + "\r\n";
  // form-action, frame-ancestors and base-uri do not fall back to default-src, so each is named.
  // form-action 'self' is what lets the forms on these pages post back to the gateway.
  response += "Content-Security-Policy: default-src 'none'; style-src 'nonce-" + std::string(nonce) +
              "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'\r\n";
  // Says the same as frame-ancestors 'none', for browsers that do not know that directive.
  response += "X-Frame-Options: DENY\r\n";
  response += "X-Content-Type-Options: nosniff\r\n";
  response += "Referrer-Policy: same-origin\r\n";
  // Keeps pages that hold a session id or CSRF token out of browser and proxy caches.
  response += "Cache-Control: no-store\r\n";
  // Goes in as is, so each line must bring its own CRLF; without it the Connection line below
  // would become part of that header's value.
  response += extraHeaders;
  // The second CRLF ends the head, so this stays the last header.
  response += "Connection: close\r\n\r\n";
  response += html;
  return response;
}

// Escapes the title itself, so callers pass it as plain text, unlike the body.
std::string htmlPage(std::string_view title, std::string_view bodyHtml, std::string_view nonce) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + htmlEscape(title) + "</title>\n";
  page += "<style nonce=\"" + std::string(nonce) + "\">" + std::string(style) + "</style>\n";
  page += "</head>\n<body>\n<main>\n";
  page += bodyHtml;
  page += "</main>\n</body>\n</html>\n";
  return page;
}

std::string errorPage(int status, std::string_view message, std::string_view nonce) {
  const std::string title = std::to_string(status) + " " + std::string(reasonPhrase(status));
  // The title is escaped for the heading here, but the plain one goes to htmlPage, which escapes
  // it again for its own place. For 404 both read "404 Not Found".
  const std::string body = "<h1>" + htmlEscape(title) + "</h1>\n<p>" + htmlEscape(message) +
                           "</p>\n<p class=\"muted\">quillmoor-gateway</p>\n";
  return htmlPage(title, body, nonce);
}

// Passes status and nonce to both steps, so the heading agrees with the status line and the style
// with the policy.
std::string errorResponse(int status, std::string_view message, std::string_view nonce,
                          std::string_view extraHeaders) {
  return pageResponse(status, errorPage(status, message, nonce), nonce, extraHeaders);
}

std::string authorizationPage(const AuthorizationView& view, std::string_view nonce) {
  std::string body = "<h1>Authorize this tunnel?</h1>\n";
  body += "<p>A Quillmoor tunnel client asks to put a local server on a public URL. "
          "Authorize it only if you started that client.</p>\n";
  body += "<dl>\n";
  body += "<dt>Subdomain</dt><dd><code>" + htmlEscape(view.subdomain) + "</code>";
  // The comparison is exact: a request for "random" that got "k3x9" shows both names, an equal
  // name shows once, and a difference in case alone also shows both.
  if (view.requested != view.subdomain) body += " (requested as <code>" + htmlEscape(view.requested) + "</code>)";
  body += "</dd>\n";
  body += "<dt>Public URL</dt><dd><code>" + htmlEscape(view.publicUrl) + "</code></dd>\n";
  body += "<dt>Client</dt><dd><code>" + htmlEscape(view.client) + "</code></dd>\n";
  body += "</dl>\n";
  // The sign-in form posts to this same path; the "decision" field tells the posts apart as
  // authorize, deny or signin.
  body += "<form method=\"post\" action=\"/developer-tunnels/auth\">\n";
  body += "<input type=\"hidden\" name=\"session\" value=\"" + htmlEscape(view.sessionId) + "\">\n";
  body += "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(view.csrfToken) + "\">\n";
  body += "<div class=\"buttons\">\n";
  // Both buttons share one name, and a browser sends only the value of the one pressed, so a
  // single form serves both answers.
  body += "<button class=\"authorize\" type=\"submit\" name=\"decision\" value=\"authorize\">Authorize</button>\n";
  body += "<button class=\"deny\" type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n";
  body += "</div>\n</form>\n";
  return htmlPage("Authorize tunnel " + view.subdomain, body, nonce);
}

std::string signInPage(std::string_view sessionId, std::string_view problem, std::string_view nonce) {
  std::string body = "<h1>Sign in to authorize a tunnel</h1>\n";
  // `problem` is escaped here, so it is passed as plain text; when empty, the whole paragraph is
  // left out.
  if (!problem.empty()) body += "<p class=\"problem\">" + htmlEscape(problem) + "</p>\n";
  body += "<p>Only someone who holds an authtoken of this gateway may authorize or deny a tunnel. "
          "The client that asked cannot do it for itself.</p>\n";
  body += "<form method=\"post\" action=\"/developer-tunnels/auth\">\n";
  body += "<input type=\"hidden\" name=\"session\" value=\"" + htmlEscape(sessionId) + "\">\n";
  body += "<label for=\"token\">Authtoken</label>\n";
  // The field is always written without a value, so a page shown again after a problem does not
  // echo the token.
  body += "<input id=\"token\" type=\"password\" name=\"token\" autocomplete=\"current-password\" required autofocus>\n";
  body += "<div class=\"buttons\">\n";
  body += "<button class=\"authorize\" type=\"submit\" name=\"decision\" value=\"signin\">Sign in</button>\n";
  body += "</div>\n</form>\n";
  return htmlPage("Sign in to authorize a tunnel", body, nonce);
}

// `publicUrl` is read only when `authorized` is true; for a denial it may be empty.
std::string decisionPage(bool authorized, std::string_view publicUrl, std::string_view nonce) {
  std::string body;
  if (authorized) {
    body = "<h1>Tunnel authorized</h1>\n<p>The tunnel is online at <code>" + htmlEscape(publicUrl) +
           "</code>. You can close this page.</p>\n";
  } else {
    body = "<h1>Tunnel denied</h1>\n<p>The client was told that the tunnel is refused. "
           "You can close this page.</p>\n";
  }
  return htmlPage(authorized ? "Tunnel authorized" : "Tunnel denied", body, nonce);
}

}  // namespace quillmoor::gateway
