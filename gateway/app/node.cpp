#include "gateway/app/node.hpp"

#include "gateway/admission/secrets.hpp"

namespace quillmoor::gateway {

std::string hostPort(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

NodeIdentity nodeIdentity(const std::string& listenAddress, std::uint16_t httpPort, std::uint16_t controlPort) {
  return {"node-" + randomHex(4), hostPort(listenAddress, httpPort), hostPort(listenAddress, controlPort)};
}

}  // namespace quillmoor::gateway
