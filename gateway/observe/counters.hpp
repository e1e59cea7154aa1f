#pragma once
// Plain counts of the gateway's events, for whoever reads them (the inspector's /metrics,
// tests). Counting is all it does, so reading never costs the gateway anything.
#include <array>
#include <cstdint>

#include "gateway/observe/events.hpp"

namespace quillmoor::gateway {

class Counters final : public Events {
 public:
  // Relies on publicRequest being the last enumerator: its value 21 gives 22 slots. A reason added
  // after it would index past the end of refusals_.
  static constexpr std::size_t refusalKinds = static_cast<std::size_t>(Refusal::publicRequest) + 1;

  void refused(const Refused& refusal) override { refusals_[static_cast<std::size_t>(refusal.reason)] += refusal.count; }
  void tunnelRegistered(const TunnelRegistered&) override {
    ++tunnelsRegistered_;
    ++tunnelsLive_;
  }
  void tunnelEnded(const TunnelEnded& tunnel) override {
    ++tunnelsEnded_;
    if (tunnel.wasLive) --tunnelsLive_;
  }
  void streamOpened(const StreamOpened&) override { ++streamsOpened_; }
  void streamClosed(const StreamClosed& stream) override {
    ++streamsClosed_;
    if (stream.cutOff) ++streamsCutOff_;
    bytesIn_ += stream.bytesIn;
    bytesOut_ += stream.bytesOut;
  }
  void streamIdle(const StreamIdle&) override { ++streamsIdle_; }
  void streamStalled(const StreamStalled&) override { ++streamsStalled_; }
  void note(const std::string&) override {}
  void nodeRelayStarted(const NodeRelayStarted& relay) override { ++nodeRelays_[static_cast<std::size_t>(relay.kind)]; }
  void nodeRelayed(const NodeRelayed& relay) override {
    if (!relay.failure.empty()) ++nodeRelaysFailed_[static_cast<std::size_t>(relay.kind)];
  }
  void requestEnded(const RequestEnded& request) override {
    const int statusClass = request.status / 100;
    ++requests_[statusClass >= 1 && statusClass <= 5 ? statusClass : 0];
  }

  std::uint64_t refusals(Refusal reason) const { return refusals_[static_cast<std::size_t>(reason)]; }
  std::uint64_t tunnelsRegistered() const { return tunnelsRegistered_; }
  std::uint64_t tunnelsEnded() const { return tunnelsEnded_; }
  std::uint64_t tunnelsLive() const { return tunnelsLive_; }
  std::uint64_t streamsOpen() const { return streamsOpened_ - streamsClosed_; }
  // Requests whose exchange is over, by the first digit of their status (1 to 5); 0 for
  // those that got no response head.
  std::uint64_t requests(int statusClass) const { return requests_.at(static_cast<std::size_t>(statusClass)); }
  std::uint64_t streamsOpened() const { return streamsOpened_; }
  std::uint64_t streamsClosed() const { return streamsClosed_; }
  std::uint64_t streamsCutOff() const { return streamsCutOff_; }
  std::uint64_t streamsIdle() const { return streamsIdle_; }
  std::uint64_t streamsStalled() const { return streamsStalled_; }
  // Connections passed on to other nodes, as they started; those that could not reach theirs.
  std::uint64_t nodeRelays(NodeHopKind kind) const { return nodeRelays_[static_cast<std::size_t>(kind)]; }
  std::uint64_t nodeRelaysFailed(NodeHopKind kind) const { return nodeRelaysFailed_[static_cast<std::size_t>(kind)]; }
  std::uint64_t bytesIn() const { return bytesIn_; }
  std::uint64_t bytesOut() const { return bytesOut_; }

 private:
  std::array<std::uint64_t, refusalKinds> refusals_{};
  std::uint64_t tunnelsRegistered_ = 0, tunnelsEnded_ = 0, tunnelsLive_ = 0;
  std::array<std::uint64_t, 6> requests_{};
  std::uint64_t streamsOpened_ = 0, streamsClosed_ = 0, streamsCutOff_ = 0, streamsIdle_ = 0, streamsStalled_ = 0;
  std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
  std::array<std::uint64_t, 2> nodeRelays_{}, nodeRelaysFailed_{};  // by NodeHopKind
};

}  // namespace quillmoor::gateway
