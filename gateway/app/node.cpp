/*
 * Works out the name and the two addresses, one for HTTP and one for control, by which other nodes
 * reach this one.
 */
#include "gateway/app/node.hpp"

#include "common/dial.hpp"
#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {

std::string hostPort(const std::string& host, std::uint16_t port) {
  // A colon marks the host as IPv6, which needs brackets to keep its own colons apart from the
  // port's: "::1" with 8080 gives "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string generatedNodeId() { return "node-" + randomHex(4); }

NodeIdentity nodeIdentity(std::string id, const std::string& nodeAddress, const std::string& listenAddress,
                          std::uint16_t httpPort, std::uint16_t controlPort) {
  if (nodeAddress.empty())
    return {std::move(id), hostPort(listenAddress, httpPort), hostPort(listenAddress, controlPort)};
  // The options checked it splits.
  return {std::move(id), nodeAddress, hostPort(splitHostPort(nodeAddress).host, controlPort)};
}

}  // namespace quillmoor::gateway
