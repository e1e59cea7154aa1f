#pragma once
// The Redis registry's keys, its channel, and the words of its commands and messages.
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::gateway {

inline constexpr std::string_view registryChannel = "quillmoor:registry";

inline std::string nameKey(std::string_view subdomain) { return "quillmoor:name:" + std::string(subdomain); }
inline std::string nodeKey(std::string_view nodeId) { return "quillmoor:node:" + std::string(nodeId); }
inline std::string sessionKey(std::string_view id) { return "quillmoor:session:" + std::string(id); }
inline std::string signInKey(std::string_view id) { return "quillmoor:signin:" + std::string(id); }

// A command's arguments. A function, not a braced list: g++ 12 fails on a braced list of
// string literals inside a co_await.
template <class... Words>
std::vector<std::string> words(const Words&... each) {
  std::vector<std::string> all;
  all.reserve(sizeof...(each));
  (all.emplace_back(each), ...);
  return all;
}

// A message's words, split at single blanks (no word of ours holds one).
std::vector<std::string> splitWords(std::string_view text);

}  // namespace quillmoor::gateway
