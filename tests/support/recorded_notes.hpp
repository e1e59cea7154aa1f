#pragma once
// An event sink for tests of a service that only notes lines: it keeps them, and ignores the rest.
#include <algorithm>
#include <string>
#include <vector>

#include "gateway/observe/events.hpp"

namespace testing_support {

struct RecordedNotes final : quillmoor::gateway::Events {
  using Events = quillmoor::gateway::Events;
  void refused(const quillmoor::gateway::Refused&) override {}
  void tunnelRegistered(const quillmoor::gateway::TunnelRegistered&) override {}
  void tunnelEnded(const quillmoor::gateway::TunnelEnded&) override {}
  void streamOpened(const quillmoor::gateway::StreamOpened&) override {}
  void streamClosed(const quillmoor::gateway::StreamClosed&) override {}
  void streamIdle(const quillmoor::gateway::StreamIdle&) override {}
  void streamStalled(const quillmoor::gateway::StreamStalled&) override {}
  void note(const std::string& line) override { lines.push_back(line); }
  // Lines that hold `part`.
  std::size_t count(const std::string& part) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != line.npos; }));
  }
  std::vector<std::string> lines;
};

}  // namespace testing_support
