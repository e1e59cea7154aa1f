#include "gateway/http/message_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quillmoor::gateway;
using Kind = MessageFramer::Kind;

// What one run of the framer left behind, copied out so that a test can compare it after the
// framer is gone.
struct Framed {
  std::size_t length = 0;  // bytes that belong to the message
  bool complete = false;
  bool failed = false;
  std::string body;  // decoded
};

// Feeds `bytes` in pieces of `piece` bytes, as they might arrive, until the framer stops
// taking them; then, if asked, the connection's end.
Framed frame(Kind kind, const std::string& bytes, std::size_t piece, bool bodiless = false, bool end = false) {
  MessageFramer framer(kind, bodiless);
  Framed out;
  // Set before the first feed, so that no body bytes are missed when the head and body arrive in
  // one piece.
  framer.onBody = [&](std::string_view b) { out.body += b; };
  std::size_t at = 0;
  while (at < bytes.size() && !framer.complete() && !framer.failed()) {
    const std::string_view next = std::string_view(bytes).substr(at, piece);
    const std::size_t used = framer.feed(next);
    at += used;
    // Taking less than was offered means the message ended, or failed, inside this piece. The rest
    // must not be offered again.
    if (used < next.size()) break;
  }
  // Without this, a body that runs to the connection's end stays incomplete even after its last
  // byte.
  if (end) framer.feedEnd();
  out.length = at;
  out.complete = framer.complete();
  out.failed = framer.failed();
  return out;
}

// Where a message ends, whatever the sizes in which its bytes arrive: never a byte into the
// next message, and bodies decoded without their chunk framing.
TEST(MessageFramer, EndsEachFramingExactlyAtItsLastByte) {
  // The flag bodiless marks a response to HEAD. The framer has to be told, since the head alone
  // still announces a body.
  struct Case {
    const char* name;
    Kind kind;
    std::string message;
    std::string body;
    bool bodiless = false;
  };
  // Follows every message in the table, so a framer that runs on past the end reports too great a
  // length.
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  // Chunk sizes are hexadecimal: "A" announces the ten bytes 0123456789. In the trailer row, sizes
  // 5 and 6 give "hello" and " world", 11 bytes of body, while extensions and trailers count
  // towards the length but never reach the body.
  const Case cases[] = {
      {"a request without a body", Kind::request, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"a Content-Length body", Kind::request, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"a zero Content-Length", Kind::request, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"chunks with extensions and trailers", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6;x\r\n world\r\n"
       "0;last=1\r\nTrailer-One: 1\r\nTrailer-Two: 2\r\n\r\n",
       "hello world"},
      {"chunk sizes in hex", Kind::response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "0123456789"},
      {"a response with a Content-Length body", Kind::response, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"a response to HEAD names a body that never comes", Kind::response,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "", true},
      {"a chunked response to HEAD", Kind::response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", true},
      {"204 has no body", Kind::response, "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"304 has no body, whatever its length says", Kind::response,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n", ""},
      {"100 Continue is a message of its own", Kind::response, "HTTP/1.1 100 Continue\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // Single bytes split every token and line ending, and 7 puts breaks at uneven places. With
    // 4096 the message and its successor arrive in one call, so feed itself must stop at the
    // boundary.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Framed framed = frame(c.kind, c.message + next, piece, c.bodiless);
      EXPECT_TRUE(framed.complete);
      EXPECT_FALSE(framed.failed);
      EXPECT_EQ(framed.length, c.message.size());
      EXPECT_EQ(framed.body, c.body);
    }
  }
}

TEST(MessageFramer, ABodyWithoutLengthRunsToTheConnectionsEnd) {
  const std::string response = "HTTP/1.1 200 OK\r\n\r\nall of this, until the end";
  // All bytes are taken, yet the message stays open, because more could still arrive.
  const Framed open = frame(Kind::response, response, 5);
  EXPECT_FALSE(open.complete);
  EXPECT_EQ(open.length, response.size());
  const Framed ended = frame(Kind::response, response, 5, false, true);
  EXPECT_TRUE(ended.complete);
  EXPECT_EQ(ended.body, "all of this, until the end");
  // Any other body cut by the end is a failure, not a message.
  const Framed cut = frame(Kind::response, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 5, false, true);
  EXPECT_FALSE(cut.complete);
  EXPECT_TRUE(cut.failed);
}

TEST(MessageFramer, AnUpgradeEndsTheMessageAtItsHead) {
  const std::string head = "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  MessageFramer request(Kind::request);
  // The bytes after the blank line belong to the new protocol, so feed leaves them to the caller.
  EXPECT_EQ(request.feed(head + "\x81\x05raw bytes"), head.size());
  EXPECT_TRUE(request.complete());
  EXPECT_TRUE(request.upgrade());
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  MessageFramer response(Kind::response);
  EXPECT_EQ(response.feed(switching + "\x81\x05raw bytes"), switching.size());
  EXPECT_TRUE(response.complete());
  EXPECT_EQ(response.status(), 101);
}

TEST(MessageFramer, KeepAliveFollowsTheVersionAndConnectionClose) {
  struct Case {
    const char* name;
    Kind kind;
    std::string head;
    bool keepAlive;
  };
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. The last
  // row has no length, so only the closing of the connection can end its body, and it can't be
  // reused.
  const Case cases[] = {
      {"HTTP/1.1", Kind::request, "GET / HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1 closing", Kind::request, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0", Kind::request, "GET / HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 keeping alive", Kind::request, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"a response closing", Kind::response, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"a response read to its end", Kind::response, "HTTP/1.1 200 OK\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    MessageFramer framer(c.kind);
    framer.feed(c.head);
    ASSERT_TRUE(framer.headDone()) << c.name;
    EXPECT_EQ(framer.keepAlive(), c.keepAlive) << c.name;
  }
}

TEST(MessageFramer, MalformedChunksFailAndTakeNothingMore) {
  // Each head is valid, so the failure comes from the chunked body. In the second row the size 5
  // covers "hello", and "XX" stands where CRLF must follow.
  const char* cases[] = {
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",   // no hex size
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",        // no CRLF after data
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n",        // a bare LF
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: a\rb\r\n\r\n",  // a bare CR in a trailer
  };
  for (const char* bytes : cases) {
    MessageFramer framer(Kind::request);
    framer.feed(bytes);
    EXPECT_TRUE(framer.failed()) << bytes;
    EXPECT_FALSE(framer.complete()) << bytes;
    // Failure is final: later bytes are not taken, so the framer can't pick up again in the middle
    // of a broken body.
    EXPECT_EQ(framer.feed("more"), 0u);
  }
}

// A parser that ends the head before its blank line would take the rest of it for a body.
TEST(MessageFramer, AHeadTheParserEndsEarlyIsRefused) {
  MessageFramer framer(Kind::response);
  // A carriage return alone ends the fields for it, and the 11 bytes after "\rX" are its body.
  EXPECT_FALSE(framer.feedHead("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\rX: 12345\r\n\r\n"));
  EXPECT_TRUE(framer.failed());
}

TEST(ResponseHeadText, FieldsInOrderAndTheReasonPhrase) {
  // The double space inside the reason must survive, while blanks around a field's value are
  // trimmed. The two Set-Cookie lines stay separate entries, which makes three fields.
  const std::string head = "HTTP/1.1 404 Not  Found\r\nContent-Type:  text/plain \r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n";
  EXPECT_EQ(statusReason(head), "Not  Found");
  const auto fields = headFields(head);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  EXPECT_EQ(fields[2].second, "b=2");
  // A status line may end right after the code; the reason is then empty.
  EXPECT_EQ(statusReason("HTTP/1.1 200\r\n\r\n"), "");
}

}  // namespace
