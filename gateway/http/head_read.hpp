#pragma once
// The head of a public request, as the HTTP and HTTPS ports (and the redirect) read it.
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.hpp"
#include "gateway/http/request_head.hpp"
#include "gateway/http/http_io.hpp"
#include "gateway/app/options.hpp"
#include "gateway/admission/visitors.hpp"

namespace quillmoor::gateway {

struct PublicHead {
  HeadRead read;        // the bytes: the head and whatever came right behind it
  RequestHead request;  // the head, parsed
  std::string host;     // as sent, e.g. "app.localhost:8080"
};

// Reads the head within the head limits, gives up the visitor's unfinished place, and
// parses it with its Host. On any failure the visitor has been answered with the gateway's
// own page (431, 408, 400) or closed, and nothing is returned. `purpose` words the 400 for
// a Host that cannot be used: "routed", "redirected".
asio::awaitable<std::optional<PublicHead>> readPublicHead(ByteStream& visitor, const std::string& peer,
                                                          VisitorPlace& place, const GatewayOptions& options,
                                                          std::string_view purpose);

// Answers a public request with the gateway's own page, logged with the visitor's address.
asio::awaitable<void> refusePublicRequest(ByteStream& visitor, const std::string& peer, int status,
                                          const std::string& message);

}  // namespace quillmoor::gateway
