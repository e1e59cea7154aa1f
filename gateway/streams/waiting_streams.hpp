#pragma once
// The public requests of this gateway that wait for their data connection, by stream id: the
// half of a stream that stays on this node, where the registry knows the stream by its id alone.
#include <string>
#include <unordered_map>

#include "common/net.hpp"

namespace quillmoor::gateway {

class DataWait;

// Main owns it for the whole run. The waits it lists belong to their requests' tasks, and
// each is listed from its opening until its wait ends, no longer.
class WaitingStreams {
 public:
  void add(const std::string& streamId, DataWait& wait) { waits_[streamId] = &wait; }
  void remove(const std::string& streamId) { waits_.erase(streamId); }
  // Hands a DATA greeting's connection, and the bytes that came right behind the greeting, to
  // the request waiting under the id. False when none waits for it any more; the connection
  // then stays with the caller.
  bool pair(const std::string& streamId, tcp::socket& data, std::string early);

 private:
  std::unordered_map<std::string, DataWait*> waits_;
};

}  // namespace quillmoor::gateway
