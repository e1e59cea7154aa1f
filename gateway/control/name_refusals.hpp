#pragma once
// The words of a refused name: the ERROR reply the client shows, and the log's detail.
#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/registry/registry.hpp"

namespace quillmoor::gateway {

struct NameRefusalWords {
  std::string reply;   // for the ERROR line
  std::string logged;  // for the log's "Refused registration" line
};

// `requested` is the name as the client sent it; `tunnelLimit` the gateway's --max-tunnels.
// A name is repeated in the log only when it consists of the characters a name may have, so
// a token sent in its place never reaches the log.
NameRefusalWords nameRefusalWords(Registry::NameRefusal refusal, std::string_view requested, std::size_t tunnelLimit);

}  // namespace quillmoor::gateway
