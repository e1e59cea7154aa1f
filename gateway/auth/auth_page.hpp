#pragma once
// The authorization page: GET shows a waiting tunnel with Authorize and Deny buttons to a
// person signed in with an authtoken, POST carries the decision back to the tunnel's
// control connection.
#include "gateway/admission/token_check.hpp"
#include "gateway/admission/way_in.hpp"
#include "gateway/app/options.hpp"
#include "gateway/auth/sign_in.hpp"
#include "gateway/http/public_urls.hpp"
#include "gateway/observe/events.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/transport/arrival.hpp"
#include "gateway/transport/connections.hpp"

namespace quillmoor::gateway {

// Main owns it and everything it refers to for the whole run. The sign-ins are the registry's,
// so that a browser signed in on one node's page may decide on any.
class AuthPage {
 public:
  AuthPage(const GatewayOptions& options, Registry& registry, TokenGate& tokens, VisitorLimits& limits,
           const PublicUrls& urls, Events& events)
      : options_(options),
        registry_(registry),
        tokens_(tokens),
        urls_(urls),
        wayIn_{limits, limits.authPort, nullptr, options.headTimeout, events, connections_},
        events_(events) {}

  // One request per connection.
  asio::awaitable<void> handle(Arrival arrival);
  // The connections it holds, for a stopping gateway to end.
  Connections& connections() { return connections_; }

  struct Answer;

 private:
  asio::awaitable<Answer> answerRequest(ByteStream& connection, Visitor& visitor, const std::string& nonce);
  asio::awaitable<Answer> showSession(std::string_view query, bool isSignedIn, std::string_view nonce);
  asio::awaitable<Answer> signIn(std::string_view form, const Visitor& visitor, std::string_view nonce);
  asio::awaitable<Answer> applyForm(std::string_view form, bool isSignedIn, const Visitor& visitor,
                                    std::string_view nonce);
  asio::awaitable<bool> signedIn(const struct RequestHead& request);

  const GatewayOptions& options_;
  Registry& registry_;
  TokenGate& tokens_;
  const PublicUrls& urls_;
  Connections connections_;  // declared before the way in, which refers to it
  WayIn wayIn_;
  Events& events_;
};

}  // namespace quillmoor::gateway
