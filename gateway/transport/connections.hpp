#pragma once
// The connections one service holds, so that a stopping gateway can ask each service to
// end its own: the gateway drains before it stops instead of dropping every task at once.
#include <cstddef>
#include <functional>
#include <list>
#include <utility>

namespace quillmoor::gateway {

// Owned by its service; lives on the io_context's thread. Each connection's task holds a
// Tracked for as long as the connection is open, with the function that ends it.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  class Tracked {
   public:
    Tracked() = default;
    Tracked(Tracked&& other) noexcept : set_(std::exchange(other.set_, nullptr)), entry_(other.entry_) {}
    Tracked& operator=(Tracked&& other) noexcept {
      if (this != &other) {
        leave();
        set_ = std::exchange(other.set_, nullptr);
        entry_ = other.entry_;
      }
      return *this;
    }
    ~Tracked() { leave(); }
    // What ending the connection means changes with its phase (a relayed stream is reset).
    void onEnd(std::function<void()> end) {
      if (set_) *entry_ = std::move(end);
    }

   private:
    friend class Connections;
    Tracked(Connections* set, std::list<std::function<void()>>::iterator entry) : set_(set), entry_(entry) {}
    void leave() {
      if (set_) set_->ends_.erase(entry_);
      set_ = nullptr;
    }
    Connections* set_ = nullptr;
    std::list<std::function<void()>>::iterator entry_;
  };

  // Refused (an empty Tracked, and `end` is not kept) once the service is ending.
  Tracked track(std::function<void()> end) {
    if (ending_) return {};
    ends_.push_back(std::move(end));
    return Tracked(this, std::prev(ends_.end()));
  }
  bool ending() const { return ending_; }

  // Ends every connection now held; the tasks leave the set as they finish.
  void endAll() {
    ending_ = true;
    // An end may finish a task at once and so leave the set: walk a copy.
    std::list<std::function<void()>> ends = ends_;
    for (auto& end : ends)
      if (end) end();
  }
  std::size_t size() const { return ends_.size(); }

 private:
  std::list<std::function<void()>> ends_;
  bool ending_ = false;
};

}  // namespace quillmoor::gateway
