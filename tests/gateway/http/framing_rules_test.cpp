/*
 * Feeds raw request heads to frameRequestHead and withForwardedFields and compares the verdict,
 * the framing state or the rewritten bytes with what is expected. A FramedHead carries the
 * request, absent on refusal, an error text, and the framing, which has already taken the head and
 * goes on to count the body through feed. Expectations come from tables written out by hand,
 * except in the comparison with http_parser, where a MessageFramer fed the same bytes gives the
 * answer. The tests share only the head helper and no state, so they can run in any order.
 */
#include "gateway/http/framing_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quillmoor::gateway;

// The fields must be empty or end in their own line break, because the last "\r\n" added here is
// the blank line that ends the head. "Content-Length: 5\r\n" gives the request line, Host,
// Content-Length and then the blank line; without its break, that blank line would be lost.
std::string head(const std::string& fields, const std::string& requestLine = "POST / HTTP/1.1") {
  return requestLine + "\r\nHost: app.localhost\r\n" + fields + "\r\n";
}

// The shapes of request smuggling: a gateway and a local server that could disagree on where
// the request ends. Each is refused before anything reaches a tunnel; the near misses pass.
TEST(FrameRequestHead, RefusesEveryAmbiguousFramingAndPassesItsNearMisses) {
  struct Case {
    const char* name;
    // Held as a std::string because two rows contain a NUL. Those rows pass an explicit length (10
    // and 18 bytes), since a plain literal would be cut at the NUL and the row would test a
    // different head.
    std::string raw;
    bool refused;
  };
  // The rows marked false guard against refusing too much: "gzip, chunked" passes because chunked
  // comes last, while "chunked, gzip" is refused.
  const Case cases[] = {
      {"Content-Length and Transfer-Encoding", head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), true},
      {"Transfer-Encoding before Content-Length", head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), true},
      {"two different Content-Lengths", head("Content-Length: 5\r\nContent-Length: 6\r\n"), true},
      {"a Content-Length list", head("Content-Length: 5, 6\r\n"), true},
      {"two equal Content-Lengths (the parser takes no repeat)", head("Content-Length: 5\r\nContent-Length: 5\r\n"), true},
      {"a signed Content-Length", head("Content-Length: +5\r\n"), true},
      {"a Content-Length that is no number", head("Content-Length: five\r\n"), true},
      {"chunked, then another coding", head("Transfer-Encoding: chunked, gzip\r\n"), true},
      {"a coding that is not chunked", head("Transfer-Encoding: gzip\r\n"), true},
      {"identity", head("Transfer-Encoding: identity\r\n"), true},
      {"chunked twice", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), true},
      {"chunked split from its coding over two lines", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), true},
      {"an empty Transfer-Encoding", head("Transfer-Encoding: \r\n"), true},
      {"a bare CR in a value", head("X-A: one\rtwo\r\n"), true},
      {"a bare CR ending a line", head("X-A: one\r\rX-B: two\r\n"), true},
      {"a bare CR in the request line", head("", "POST /\r HTTP/1.1"), true},
      {"an obs-fold continuation line", head("X-A: one\r\n two\r\n"), true},
      {"a folded Transfer-Encoding", head("X-A: a\r\n\tTransfer-Encoding: chunked\r\n"), true},
      {"a NUL in a value", head(std::string("X-A: a\0b\r\n", 10)), true},
      {"a NUL in the target", head("", std::string("POST /a\0b HTTP/1.1", 18)), true},
      {"a blank before the colon", head("Content-Length : 5\r\n"), true},
      {"a Transfer-Encoding with a blank before its colon", head("Transfer-Encoding : chunked\r\n"), true},

      {"a Content-Length alone", head("Content-Length: 5\r\n"), false},
      {"chunked alone", head("Transfer-Encoding: chunked\r\n"), false},
      {"chunked in any case", head("Transfer-Encoding: ChUnKeD\r\n"), false},
      {"another coding, then a final chunked", head("Transfer-Encoding: gzip, chunked\r\n"), false},
      {"codings over two lines ending in chunked", head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), false},
      {"no body at all", head("", "GET / HTTP/1.1"), false},
      {"bare line feeds throughout", "GET / HTTP/1.1\nHost: app.localhost\n\n", false},
      {"a tab inside a value", head("X-A: a\tb\r\n"), false},
  };
  for (const auto& c : cases) {
    const FramedHead framed = frameRequestHead(c.raw);
    // The request is empty exactly when the head is refused, hence the negation. EXPECT lets the
    // remaining rows run after a mismatch, and the printed error tells why a near miss was turned
    // down.
    EXPECT_EQ(!framed.request, c.refused) << c.name << ": " << framed.error;
    if (c.refused) {
      EXPECT_FALSE(framed.error.empty()) << c.name;
    } else {
      // The head being done does not mean the message is: the row with Content-Length: 5 passes
      // here although none of its body has come.
      EXPECT_TRUE(framed.framing.headDone()) << c.name;
    }
  }
}

TEST(FrameRequestHead, TheFramerGoesOnWithTheBody) {
  FramedHead framed = frameRequestHead(head("Content-Length: 5\r\n"));
  ASSERT_TRUE(framed.request) << framed.error;
  EXPECT_FALSE(framed.framing.complete());
  // The declared length is known from the head alone, before any body byte is fed.
  EXPECT_EQ(framed.framing.bodyLength(), 5u);
  // The return value is the number of bytes taken: 5 of the 21 offered, leaving the 16 of the
  // following request line to the caller.
  EXPECT_EQ(framed.framing.feed("helloGET / HTTP/1.1\r\n"), 5u) << "not a byte of the next request";
  EXPECT_TRUE(framed.framing.complete());
}

// Plain GETs and HEADs are framed without http_parser; every head must still come out framed
// as http_parser frames it: whole at its head or not, kept alive or not, upgraded or not.
TEST(FrameRequestHead, FramesEveryHeadAsHttpParserDoes) {
  const std::string host = "Host: app.localhost\r\n";
  // No verdict is listed, since http_parser supplies it; a head that both sides refuse passes too.
  // Names such as Content-Lengthy and Connection-Note would expose a match on the start of a name
  // only: read as a length, "Content-Lengthy: 3" would leave the message waiting for 3 bytes. The
  // 90000 byte value goes beyond http_parser's default limit of 80 KiB for a head.
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\n" + host + "\r\n",
      "HEAD /index.html HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "connection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Connection: keep-alive, close\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Connection: keep-alive\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Proxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding-Note: x\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Connection-Note: close\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Content-Lengthy: 3\r\n\r\n",
      "GET /chat HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "GET /chat HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n",
      "GET / HTTP/1.0\r\n" + host + "\r\n",
      "GET / HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
      "GET /a?b=c#d HTTP/1.1\r\n" + host + "\r\n",
      "GET //x/%zz/\"<>{}|\\^`~ HTTP/1.1\r\n" + host + "\r\n",
      "GET /caf\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n",
      "GET / HTTP/1.1\r\n" + host + "X-Note: caf\xc3\xa9\tand more\r\n\r\n",
      "GET / HTTP/1.1\nHost: app.localhost\n\n",
      "GET http://app.localhost/ HTTP/1.1\r\n" + host + "\r\n",
      "OPTIONS * HTTP/1.1\r\n" + host + "\r\n",
      "CONNECT app.localhost:443 HTTP/1.1\r\n" + host + "\r\n",
      "get / HTTP/1.1\r\n" + host + "\r\n",
      "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(90000, 'a') + "\r\n\r\n",
  };
  for (const std::string& raw : heads) {
    FramedHead framed = frameRequestHead(raw);
    // A new framer for each head, so that nothing of the previous message carries over into the
    // comparison.
    MessageFramer parser;
    const bool parserTakes = parser.feedHead(raw);
    // ASSERT ends the test at the first disagreement, because the framing of a head that only one
    // side accepted cannot be compared.
    ASSERT_EQ(framed.request.has_value(), parserTakes) << raw << framed.error;
    if (!parserTakes) continue;
    // These four are compared before the feed further down, which moves both framers on. With
    // Content-Length: 3 both are still incomplete here, and the feed then takes 3 bytes as the
    // body.
    EXPECT_EQ(framed.framing.complete(), parser.complete()) << raw;
    EXPECT_EQ(framed.framing.keepAlive(), parser.keepAlive()) << raw;
    EXPECT_EQ(framed.framing.upgrade(), parser.upgrade()) << raw;
    EXPECT_EQ(framed.framing.bodyLength(), parser.bodyLength()) << raw;
    // The framer without a parser behind it takes no byte of what follows; http_parser's does not either.
    EXPECT_EQ(framed.framing.feed("GET / HTTP/1.1\r\n"), parser.feed("GET / HTTP/1.1\r\n")) << raw;
  }
}

TEST(WithForwardedFields, ReplacesTheVisitorsAndChangesNothingElse) {
  struct Case {
    const char* name;
    std::string raw;
    // True keeps the X-Forwarded-For values that came with the request and adds the visitor's
    // address at the end; false drops them.
    bool extendChain;
    std::string expected;
  };
  // What is expected after the last kept field and before the blank line when no chain is kept.
  // These lines end in CRLF even in a head that uses bare line feeds.
  const std::string ours = "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: app.example\r\n";
  const Case cases[] = {
      {"nothing to drop", "GET / HTTP/1.1\r\nHost: app.example\r\nX-Odd:  spaced \r\n\r\n", false,
       "GET / HTTP/1.1\r\nHost: app.example\r\nX-Odd:  spaced \r\n" + ours + "\r\n"},
      {"forged fields dropped in any case, wherever they stand",
       "GET / HTTP/1.1\r\nx-forwarded-for: 10.0.0.1\r\nHost: app.example\r\nX-FORWARDED-PROTO: http\r\n"
       "X-Forwarded-Host: evil.example\r\nAccept: */*\r\n\r\n",
       false, "GET / HTTP/1.1\r\nHost: app.example\r\nAccept: */*\r\n" + ours + "\r\n"},
      {"a look-alike name is kept", "GET / HTTP/1.1\r\nX-Forwarded-Fort: 1\r\n\r\n", false,
       "GET / HTTP/1.1\r\nX-Forwarded-Fort: 1\r\n" + ours + "\r\n"},
      {"a trusted balancer's chain is kept and the visitor appended",
       "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nX-Forwarded-For:  10.0.0.3 \r\n\r\n", true,
       "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 203.0.113.7\r\n"
       "X-Forwarded-Proto: https\r\nX-Forwarded-Host: app.example\r\n\r\n"},
      {"without trust the chain goes", "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n", false,
       "GET / HTTP/1.1\r\n" + ours + "\r\n"},
      {"bare line feeds stay bare where they were", "GET / HTTP/1.1\nA: b\n\n", false,
       "GET / HTTP/1.1\nA: b\n" + ours + "\n"},
      {"a request line is never taken for a field", "X-Forwarded-For: / HTTP/1.1\r\n\r\n", false,
       "X-Forwarded-For: / HTTP/1.1\r\n" + ours + "\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withForwardedFields(c.raw, {"203.0.113.7", "https", "app.example", c.extendChain}), c.expected) << c.name;
}

}  // namespace
