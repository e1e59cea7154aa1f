#pragma once
// Pure parsing of what reaches the gateway: HTTP request heads, Host routing,
// and form fields. No sockets here, so tests and fuzzers call them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::gateway {

// Offset just past the blank line that ends a request head ("\r\n\r\n" or "\n\n"),
// or npos while the head is incomplete.
std::size_t findHeadEnd(std::string_view bytes);

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> fields;  // name as sent, value without surrounding blanks
};

struct HeadParse {
  std::optional<RequestHead> head;
  std::string error;  // why the head is refused with 400
};

// `head` is the bytes up to and including the blank line.
HeadParse parseRequestHead(std::string_view head);

// Values of every field with this name, compared case-insensitively.
std::vector<std::string_view> fieldValues(const RequestHead& head, std::string_view name);

struct HostLookup {
  std::string host;   // as sent, e.g. "app.localhost:8080"
  std::string error;  // missing, repeated or malformed Host, or one the target contradicts
};
HostLookup requestHost(const RequestHead& head);

// The subdomain a Host names under `domain` ("App.localhost:8080" -> "app"), or
// nothing for any other host. Only one label may stand before the domain.
std::optional<std::string> subdomainOfHost(std::string_view host, std::string_view domain);

// A DNS label: 1-63 lower-case letters, digits and hyphens, no hyphen at either end.
bool isValidSubdomain(std::string_view label);

// Path and query of an origin-form target: "/a?b=c" -> {"/a", "b=c"}.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// Fields of a query string or an application/x-www-form-urlencoded body, decoded
// ("+" is a blank, %XX a byte). A malformed escape stays as it is.
std::vector<std::pair<std::string, std::string>> formFields(std::string_view text);
std::optional<std::string> formValue(std::string_view text, std::string_view name);

}  // namespace quillmoor::gateway
