#include "gateway/streams/waiting_streams.hpp"

#include "gateway/streams/data_wait.hpp"

namespace quillmoor::gateway {

bool WaitingStreams::pair(const std::string& streamId, tcp::socket& data, std::string early) {
  const auto it = waits_.find(streamId);
  if (it == waits_.end()) return false;
  DataWait* const wait = it->second;  // the wait leaves the table as it takes the connection
  return wait->pair(data, std::move(early));
}

}  // namespace quillmoor::gateway
