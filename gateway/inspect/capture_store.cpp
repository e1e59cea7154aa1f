/*
 * Keeps captured requests in memory, sorted by id, within limits on their number, their total size
 * and the length of each body. requestStarted adds an entry; the later events look it up by id and
 * do nothing if it has been dropped. bytes_ must stay equal to the sum of the entries' size(), so
 * each method that adds text reports the amount to grew, which drops entries from the front when
 * the total is too high. Any entry may vanish in that call, so pointers and references from before
 * it must not be used after it.
 */
#include "gateway/inspect/capture_store.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

std::size_t sizeOf(const HeaderLines& lines) {
  std::size_t size = 0;
  for (const auto& [name, value] : lines) size += name.size() + value.size();
  return size;
}

}  // namespace

// The same measure is used for adding to bytes_ and for subtracting from it, so a new text field
// belongs here and in what is passed to grew.
std::size_t CapturedRequest::size() const {
  return tunnel.size() + method.size() + host.size() + target.size() + visitor.size() + head.size() +
         sizeOf(requestHeaders) + sizeOf(responseHeaders) + requestBody.size() + responseBody.size();
}

std::string replayBytes(const CapturedRequest& request) {
  // Any Transfer-Encoding field counts as chunked, whatever its value.
  bool chunked = false;
  for (const auto& [name, value] : request.requestHeaders)
    if (equalsIgnoringCase(name, "Transfer-Encoding")) chunked = true;
  if (!chunked) return request.head + request.requestBody;
  std::string bytes = request.head;
  // An empty body gets no chunk of its own, because a chunk of size 0 is already the end mark.
  // "hello" becomes "5\r\nhello\r\n0\r\n\r\n".
  if (!request.requestBody.empty()) {
    // A 64-bit size takes at most 16 hex digits and the final NUL.
    char size[20];
    std::snprintf(size, sizeof size, "%zx", request.requestBody.size());
    bytes += std::string(size) + "\r\n" + request.requestBody + "\r\n";
  }
  return bytes + "0\r\n\r\n";
}

void CaptureStore::requestStarted(const RequestStarted& r) {
  // Also protects the lines below: with a limit of 0 they would call front() on an empty store.
  if (limits_.keep == 0) return;
  if (entries_.size() >= limits_.keep) {
    // The size is subtracted while the entry still exists. Making room first keeps the number of
    // entries from passing the limit.
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
  // Ids are taken in order but may be reported a little out of it; the entries stay sorted.
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), r.id,
                                   [](std::uint64_t id, const CapturedRequest& entry) { return id < entry.id; });
  CapturedRequest& entry = *entries_.emplace(at);
  entry.id = r.id;
  entry.tunnel = r.tunnel;
  entry.method = r.method;
  entry.host = r.host;
  entry.target = r.target;
  entry.visitor = r.visitor;
  entry.head = r.head;
  entry.requestHeaders = r.headers;
  entry.startedAt = r.startedAt;
  entry.replayOf = r.replayOf;
  const std::uint64_t id = r.id;
  // May drop the new entry itself when it alone is over the limit, hence the fresh lookup before
  // telling the listener.
  grew(entry.size());
  if (const CapturedRequest* kept = find(id); kept && changed_) changed_(*kept);
}

void CaptureStore::responseStarted(const ResponseStarted& r) {
  CapturedRequest* entry = findMutable(r.id);
  if (!entry) return;
  entry->status = r.status;
  entry->responseHeaders = r.headers;
  // Adds the full size of the headers, which fits the total only if the entry had none before.
  grew(sizeOf(r.headers));
  if (const CapturedRequest* kept = find(r.id); kept && changed_) changed_(*kept);
}

void CaptureStore::bodyBytes(const BodyBytes& b) {
  CapturedRequest* entry = findMutable(b.id);
  if (!entry) return;
  std::string& body = b.response ? entry->responseBody : entry->requestBody;
  // The reporter keeps to the limit; the store does too, whatever it is handed.
  const std::size_t room = limits_.bodyBytes - std::min(limits_.bodyBytes, body.size());
  const std::size_t taken = std::min(room, b.bytes.size());
  body.append(b.bytes.substr(0, taken));
  if (b.cut || taken < b.bytes.size()) (b.response ? entry->responseBodyCut : entry->requestBodyCut) = true;
  // Comes last because `entry` may be gone afterwards. Body bytes are not announced through
  // changed_.
  grew(taken);
}

void CaptureStore::requestEnded(const RequestEnded& r) {
  CapturedRequest* entry = findMutable(r.id);
  if (!entry) return;
  // A status of 0 leaves the one from responseStarted in place.
  if (r.status != 0) entry->status = r.status;
  entry->duration = r.duration;
  entry->requestBytes = r.requestBytes;
  entry->responseBytes = r.responseBytes;
  entry->cutOff = r.cutOff;
  // No counted text changed, so grew is not needed and `entry` is still valid here.
  if (changed_) changed_(*entry);
}

const CapturedRequest* CaptureStore::find(std::uint64_t id) const {
  // The entries are sorted by id, so one is found by halving.
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const CapturedRequest& entry, std::uint64_t wanted) { return entry.id < wanted; });
  return at != entries_.end() && at->id == id ? &*at : nullptr;
}

// The cast is sound because this method is not const, so the entries themselves are not either.
CapturedRequest* CaptureStore::findMutable(std::uint64_t id) { return const_cast<CapturedRequest*>(find(id)); }

// Without a tunnel all entries are listed. The pointers lead into the store and hold only until it
// changes.
std::vector<const CapturedRequest*> CaptureStore::newestFirst(const std::optional<std::string>& tunnel) const {
  std::vector<const CapturedRequest*> found;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (!tunnel || it->tunnel == *tunnel) found.push_back(&*it);
  return found;
}

// The added text must already be in its entry, since dropping subtracts the current size. With a
// limit of 100 and entries of 60 and 50, the total of 110 drops the first and leaves 50. A single
// entry over the limit is dropped too, which leaves the store empty.
void CaptureStore::grew(std::size_t added) {
  bytes_ += added;
  while (bytes_ > limits_.maxBytes && !entries_.empty()) {
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
}

}  // namespace quillmoor::gateway
