#pragma once
// Where one HTTP/1.1 message ends, in either direction: its head, then a body framed by
// Content-Length, by chunks (with extensions and trailers) or by the connection's end, or
// no body at all (HEAD, 1xx, 204, 304). http_parser decides, so the gateway frames messages
// as a well-kept parser does; one framer per message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <http_parser.h>

namespace quillmoor::gateway {

class MessageFramer {
 public:
  enum class Kind { request, response };
  // `bodiless`: a response to HEAD, whose head describes a body that never comes.
  explicit MessageFramer(Kind kind = Kind::request, bool bodiless = false);

  // Takes bytes of the message, head first; returns how many belong to it: all of them
  // until its end, then none. After a failure it takes nothing more.
  std::size_t feed(std::string_view bytes);
  // Takes a whole head, `head` ending at its blank line (as findHeadEnd found it), at the
  // start of the message; false when the parser fails or does not end the head right there.
  bool feedHead(std::string_view head);
  // The connection ended: completes a body that runs to the end, fails any other.
  void feedEnd();
  // A request whose head frames no body, as its caller found from the fields themselves (a
  // plain GET or HEAD): the message is complete at the head, kept alive, no upgrade, as
  // http_parser frames such a head. Spares parsing the head a second time.
  void headWithoutBody();

  bool headDone() const { return headDone_; }
  bool complete() const { return complete_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Known once the head is done.
  int status() const { return parser_.status_code; }
  bool keepAlive() const { return keepAlive_; }
  // A request that asks to leave HTTP (Upgrade, or CONNECT): what follows depends on the answer.
  bool upgrade() const { return upgrade_; }
  // The body's length when Content-Length frames it (not chunked, not bodiless).
  std::optional<std::uint64_t> bodyLength() const { return bodyLength_; }

  // The caller moved a Content-Length body itself (bodyLength()): the message is complete.
  void bodyDone() { complete_ = true; }

  // Decoded body bytes (chunked bodies without their framing), when set.
  std::function<void(std::string_view)> onBody;

 private:
  static const http_parser_settings& settings();
  static int headersComplete(http_parser* parser);
  static int body(http_parser* parser, const char* at, std::size_t length);
  static int messageComplete(http_parser* parser);
  static int chunkHeader(http_parser* parser);
  void check();
  std::size_t take(std::string_view bytes);
  std::size_t feedBody(std::string_view bytes);
  bool chunkLinesStrict(std::string_view used);

  // The body bytes of one feed() call, so that what lies between them (chunk sizes, their
  // line ends, trailers) can be checked before they are told: this build of http_parser is
  // lenient there.
  struct DataRun {
    const char* begin;
    const char* end;
    bool endsChunk;
  };
  std::vector<DataRun> runs_;
  std::vector<DataRun> told_;  // the runs of the current feed() call that passed the checks
  std::uint64_t chunkLeft_ = 0;
  int lineEndDue_ = 0;    // after a chunk's data: its CR (2) and LF (1) must come next
  bool afterCr_ = false;  // the last framing byte was a CR

  http_parser parser_{};
  bool bodiless_ = false;
  bool headDone_ = false;
  bool complete_ = false;
  bool keepAlive_ = true;
  bool upgrade_ = false;
  std::optional<std::uint64_t> bodyLength_;
  std::string error_;
};

// A head's fields in their order (the value without surrounding blanks), and a response's
// reason phrase, as the events report them.
std::vector<std::pair<std::string, std::string>> headFields(std::string_view head);
std::string statusReason(std::string_view head);

}  // namespace quillmoor::gateway
