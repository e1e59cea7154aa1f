#include "gateway/admission/descriptors.hpp"

#include <algorithm>

#include "common/copy.hpp"

namespace quillmoor::gateway {

GreetingRoom greetingRoom(std::size_t maxUnidentified, std::size_t maxPerAddress, std::size_t openFiles) {
  const std::size_t share = std::max<std::size_t>(1, openFiles / 4);
  return {std::min(maxUnidentified, share), std::min(maxPerAddress, std::max<std::size_t>(1, share / 4))};
}

std::size_t DescriptorBudget::held() const { return claimed_ + 2 * pipesHeld(); }

}  // namespace quillmoor::gateway
