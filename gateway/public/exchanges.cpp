#include "gateway/public/exchanges.hpp"

#include <algorithm>

#include "gateway/http/message_framing.hpp"

namespace quillmoor::gateway {

std::uint64_t Exchanges::start(const RequestHead& head, const std::string& host, std::string_view sent, bool upgrade,
                               bool closeAfter) {
  if (spare_.empty()) {
    pending_.emplace_back();
  } else {
    pending_.splice(pending_.end(), spare_, spare_.begin());
    pending_.back() = Pending{};
  }
  Pending& pending = pending_.back();
  pending.upgrade = upgrade;
  pending.closeAfter = closeAfter;
  pending.started = std::chrono::steady_clock::now();
  RequestEnded& ended = pending.ended;
  ended.id = firstId_ ? *firstId_ : ids_.take();
  firstId_.reset();
  ended.shortId = labels_.shortId;
  ended.tunnel = labels_.tunnel;
  ended.visitor = labels_.visitor;
  ended.scheme = labels_.scheme;
  ended.method = head.method;
  ended.host = host;
  ended.target = head.target;
  ended.replayOf = labels_.replayOf;
  captureLimit_ = events_.bodyCaptureLimit();
  detail_ = events_.wantsRequestDetail();
  if (detail_)
    events_.requestStarted({ended.id, labels_.shortId, labels_.tunnel, labels_.visitor, labels_.scheme, head.method,
                            host, head.target, head.fields, std::string(sent), std::chrono::system_clock::now(),
                            labels_.replayOf});
  return ended.id;
}

void Exchanges::sent(std::size_t bytes) {
  if (!pending_.empty()) pending_.back().ended.requestBytes += bytes;
}

void Exchanges::responded(int status, std::string_view head) {
  if (pending_.empty()) return;
  pending_.front().ended.status = status;
  if (detail_) events_.responseStarted({pending_.front().ended.id, status, statusReason(head), headFields(head)});
}

void Exchanges::received(std::size_t bytes) {
  if (!pending_.empty()) pending_.front().ended.responseBytes += bytes;
}

void Exchanges::body(bool response, std::string_view bytes) {
  if (pending_.empty() || captureLimit_ == 0) return;
  Pending& pending = response ? pending_.front() : pending_.back();
  std::size_t& captured = pending.captured[response ? 1 : 0];
  if (captured > captureLimit_) return;  // cut, and reported so
  const std::size_t take = std::min(bytes.size(), captureLimit_ - captured);
  const bool cut = take < bytes.size();
  // With a limit of 10 and 8 captured, 5 more bytes report 2 with cut set and leave captured at
  // 11, so later calls return early. A body of exactly 10 stays at 10, and a further byte is
  // reported as an empty piece with cut set.
  captured += cut ? take + 1 : take;  // one past the limit marks the cut as reported
  if (take > 0 || cut) events_.bodyBytes({pending.ended.id, response, bytes.substr(0, take), cut});
}

bool Exchanges::wantsBody(bool response) const {
  if (pending_.empty() || captureLimit_ == 0) return false;
  const Pending& pending = response ? pending_.front() : pending_.back();
  return pending.captured[response ? 1 : 0] <= captureLimit_;
}

void Exchanges::end(Pending& pending, bool cut) {
  pending.ended.cutOff = cut;
  pending.ended.duration =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - pending.started);
  events_.requestEnded(pending.ended);
}

void Exchanges::answered() {
  if (pending_.empty()) return;
  end(pending_.front(), false);
  if (spare_.empty())
    spare_.splice(spare_.end(), pending_, pending_.begin());
  else
    pending_.pop_front();
}

void Exchanges::cutOff() {
  for (Pending& pending : pending_) end(pending, true);
  // Emptying the queue keeps the destructor's call from reporting the same requests again.
  pending_.clear();
}

}  // namespace quillmoor::gateway
