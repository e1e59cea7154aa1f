/*
 * Adds outstanding claims to two descriptors per held pipe pair.
 */
#include "gateway/admission/descriptors.hpp"

#include "common/copy.hpp"

namespace quillmoor::gateway {

std::size_t DescriptorBudget::held() const { return claimed_ + 2 * pipesHeld(); }

}  // namespace quillmoor::gateway
