// The gateway's TLS context, checked from outside with the openssl command line against a
// small echo listener built on it: versions, ALPN, the chain, resumption, and SIGHUP reloads.
#include "gateway/transport/tls_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include "common/net.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace quillmoor;
using namespace quillmoor::gateway;
using namespace testing_support;

// Accepts on loopback; each connection takes the holder's current context, completes the
// handshake, echoes its first read and closes. Reloads on SIGHUP like the gateway.
class TlsEcho {
 public:
  // Binding to port 0 lets the system pick a free port, which is read back for the clients. The
  // order below matters: the accept loop and the SIGHUP watcher are queued on io_ first, and the
  // thread that runs them starts only then, so run() has work from the start.
  explicit TlsEcho(TlsContextHolder& holder)
      : holder_(holder), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    reloadOnHangup(io_, holder_, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(line);
    });
    // The SIGHUP handler is in place once the watcher has started, before this runs.
    std::promise<void> started;
    asio::post(io_, [&started] { started.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
    // Until the handler is installed, SIGHUP has its default action and would end the test
    // process, so the constructor holds the test back until then.
    started.get_future().wait();
  }
  // The stop makes run() return even with an accept or a connection pending. The join has to come
  // before the members go, as the thread uses them, and destroying a std::thread that is still
  // joinable terminates the program.
  ~TlsEcho() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // Returns a copy made under the lock: the io thread may append while a test polls, so a
  // reference would be read unguarded.
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> handshakeErrors() {
    std::lock_guard lock(mutex_);
    return handshakeErrors_;
  }

 private:
  // The context is taken anew for each accepted connection, which is what makes a reload show in
  // the next handshake without a new listener. An accept error ends the loop for good.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(socket), holder_.current()), asio::detached);
    }
  }

  // Socket and context come by value, because the detached coroutine outlives the loop iteration
  // that spawned it. Its share of the context keeps that context alive after a reload has put
  // another into the holder.
  asio::awaitable<void> echo(tcp::socket socket, std::shared_ptr<asio::ssl::context> context) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
    // A failed handshake is recorded and the connection dropped without a TLS shutdown;
    // RefusesTls11AndOlder counts these entries.
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow); ec) {
      std::lock_guard lock(mutex_);
      handshakeErrors_.push_back(ec.message());
      co_return;
    }
    std::array<char, 4096> bytes;
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(bytes), nothrow);
    if (!readError) co_await asio::async_write(stream, asio::buffer(bytes.data(), n), nothrow);
    // Sends the TLS close, also after a failed read. The client runs with -ign_eof and so depends
    // on this end to finish.
    co_await stream.async_shutdown(nothrow);
  }

  // Only a reference: the holder must outlive the echo, so the tests declare it first.
  TlsContextHolder& holder_;
  // Declared ahead of acceptor_, which is constructed from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  // Guards the two lists below, which the io thread fills and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> reports_, handshakeErrors_;
};

// An empty status compares unequal to 0, so a run without an exit status fails a check for
// success.
struct ClientRun {
  std::optional<int> status;
  std::string out, err;
};

// openssl s_client to app.example.test on the port, trusting only the test root and
// requiring the name to match; sends `input`, then prints what comes back until the close.
std::string clientCommand(const TestPki& pki, int port, const std::string& extraArgs) {
  // With exec the shell becomes openssl, so the exit status seen is the client's. Without -ign_eof
  // the client would quit as soon as its input ended, perhaps before the echo arrived.
  // -verify_return_error turns a failed verification into a failed handshake instead of a printed
  // note. The extra arguments stand unquoted, so the shell splits them into words.
  return "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
         " -servername app.example.test -CAfile " + pki.caFile() +
         " -verify_hostname app.example.test -verify_return_error -ign_eof " + extraArgs;
}

// The exit status of a pipeline is that of its last command, here openssl. The input is used as
// printf's format inside single quotes, so keep it free of quotes, percent signs and backslashes.
ClientRun runClient(const TestPki& pki, int port, const std::string& extraArgs, const std::string& input = "hello") {
  Process client("/bin/sh", {"-c", "printf '" + input + "' | " + clientCommand(pki, port, extraArgs)});
  ClientRun run;
  run.status = client.waitExit(10'000ms);
  run.out = client.out();
  run.err = client.err();
  return run;
}

// Certificate and key are replaced one after the other, so the pair does not match in between; the
// tests raise SIGHUP only after both copies.
void replaceFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class TlsTest : public ::testing::Test {
 protected:
  // Issued once for the whole suite. Both leaves carry the same wildcard name and differ in the
  // organisation, so "O = first" or "O = second" in the client's output tells which one was
  // served.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    first_ = new TestPki::Leaf(pki_->issue("first", "*.example.test", "first"));
    second_ = new TestPki::Leaf(pki_->issue("second", "*.example.test", "second"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete pki_;
  }
  // The files the gateway is pointed at, starting with the first certificate.
  void SetUp() override {
    // The directory is shared by the suite, so the test's name goes into the file names to keep
    // one test's replaced files from another's.
    files_ = {pki_->dir() + "/" + testName() + "-live.pem", pki_->dir() + "/" + testName() + "-live.key"};
    replaceFile(first_->chainFile, files_.certificateFile);
    replaceFile(first_->keyFile, files_.keyFile);
  }
  static std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  static TestPki* pki_;
  static TestPki::Leaf* first_;
  static TestPki::Leaf* second_;
  TlsFiles files_;
};
TestPki* TlsTest::pki_ = nullptr;
TestPki::Leaf* TlsTest::first_ = nullptr;
TestPki::Leaf* TlsTest::second_ = nullptr;

TEST_F(TlsTest, ServesTheWildcardChainOverTls13And12AndEchoesBytes) {
  TlsContextHolder holder(files_);
  ASSERT_EQ(holder.load(), "");
  TlsEcho echo(holder);
  struct Case {
    const char* args;
    const char* protocol;
  };
  // With no version argument the client and server settle on the highest they share, TLS 1.3;
  // -tls1_2 holds the client to 1.2. "New" marks a full handshake, where a resumed one prints
  // "Reused".
  for (const Case& c : {Case{"", "New, TLSv1.3"}, Case{"-tls1_2", "New, TLSv1.2"}}) {
    const ClientRun run = runClient(*pki_, echo.port(), c.args, "hello over tls");
    // The client trusts the root alone, so verification needs the intermediate the file carries.
    EXPECT_EQ(run.status, 0) << c.args << run.err;
    EXPECT_NE(run.out.find("Verify return code: 0 (ok)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.protocol), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("O = first, CN = *.example.test"), std::string::npos) << run.out;
    // s_client does not print what it sends, so this text on its output has come back through the
    // echo.
    EXPECT_NE(run.out.find("hello over tls"), std::string::npos) << run.out;
  }
}

TEST_F(TlsTest, RefusesTls11AndOlder) {
  TlsContextHolder holder(files_);
  ASSERT_EQ(holder.load(), "");
  TlsEcho echo(holder);
  // The client is told to allow TLS 1.1 and its old ciphers, so the refusal is the server's:
  // it answers the offer with a protocol_version alert.
  for (const char* args : {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "-tls1 -cipher DEFAULT@SECLEVEL=0"}) {
    const ClientRun run = runClient(*pki_, echo.port(), args);
    EXPECT_NE(run.status, 0) << args;
    // The alert on the client's error output shows that the offer reached the server and was
    // turned down there, not by the client's own settings.
    EXPECT_NE(run.err.find("alert protocol version"), std::string::npos) << args << "\n" << run.err;
    EXPECT_EQ(run.out.find("hello"), std::string::npos) << run.out;
  }
  // The client can exit before the io thread has noted its error, hence the polling. Two runs with
  // one failed handshake each make 2.
  EXPECT_TRUE(eventually([&] { return echo.handshakeErrors().size() == 2; })) << echo.handshakeErrors().size();
}

TEST_F(TlsTest, AlpnChoosesHttp11AndNeverH2) {
  TlsContextHolder holder(files_);
  ASSERT_EQ(holder.load(), "");
  TlsEcho echo(holder);
  // h2 stands first in the client's list, so getting http/1.1 shows that the server's choice
  // decides, not the client's order.
  const ClientRun browserLike = runClient(*pki_, echo.port(), "-alpn h2,http/1.1");
  EXPECT_EQ(browserLike.status, 0) << browserLike.err;
  EXPECT_NE(browserLike.out.find("ALPN protocol: http/1.1"), std::string::npos) << browserLike.out;

  // ALPN is optional: a client that does not offer it still completes the handshake, with no
  // protocol agreed.
  const ClientRun none = runClient(*pki_, echo.port(), "");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("No ALPN negotiated"), std::string::npos) << none.out;

  // A client that speaks only h2 could not talk to the relay: refused in the handshake.
  const ClientRun h2Only = runClient(*pki_, echo.port(), "-alpn h2");
  EXPECT_NE(h2Only.status, 0);
  EXPECT_NE(h2Only.err.find("no application protocol"), std::string::npos) << h2Only.err;
  EXPECT_EQ(h2Only.out.find("hello"), std::string::npos) << h2Only.out;
}

TEST_F(TlsTest, ResumesSessionsOnTls13And12) {
  TlsContextHolder holder(files_);
  ASSERT_EQ(holder.load(), "");
  TlsEcho echo(holder);
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    // One session file per version, such as "/session-tls1_3", so a session from one version is
    // not offered in the other.
    const std::string session = pki_->dir() + "/session" + version;
    // In TLS 1.3 the session ticket comes after the handshake, so the client must stay connected
    // long enough to receive and save it; waiting for the server's close gives it that time.
    const ClientRun first = runClient(*pki_, echo.port(), version + " -sess_out " + session);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("New, TLSv1."), std::string::npos) << first.out;
    // Both runs meet the same loaded context, with no reload between them. That matters, as
    // OpenSSL keeps the keys that open a ticket in the context.
    const ClientRun again = runClient(*pki_, echo.port(), version + " -sess_in " + session);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Reused, TLSv1."), std::string::npos) << version << "\n" << again.out;
    EXPECT_NE(again.out.find("hello"), std::string::npos) << again.out;
  }
}

TEST_F(TlsTest, SighupSwapsTheCertificateForNewHandshakesAndLeavesOpenConnections) {
  TlsContextHolder holder(files_);
  ASSERT_EQ(holder.load(), "");
  TlsEcho echo(holder);

  // A connection made before the reload, whose input arrives only after it.
  const std::string fifo = pki_->dir() + "/open-connection-input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell blocks opening the fifo for reading until a writer has it open too, so openssl
  // starts only after the open below succeeds.
  Process open("/bin/sh", {"-c", clientCommand(*pki_, echo.port(), "") + " < " + fifo});
  int input = -1;
  // A non-blocking open for writing fails while the fifo has no reader, so it is retried until the
  // shell has come that far. A blocking open would hang the test if the shell never did.
  ASSERT_TRUE(eventually([&] { return (input = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  // Seeing the first certificate proves that this connection took its context before the files
  // change.
  ASSERT_TRUE(open.waitStdout("O = first, CN = *.example.test")) << open.out() << open.err();

  replaceFile(second_->chainFile, files_.certificateFile);
  replaceFile(second_->keyFile, files_.keyFile);
  ::raise(SIGHUP);
  // The signal is handled on the echo's io thread, so the test waits for the report before it
  // connects again.
  ASSERT_TRUE(eventually([&] { return echo.reports().size() == 1; }));
  EXPECT_EQ(echo.reports()[0], "Reloaded the TLS certificate from " + files_.certificateFile);

  const ClientRun next = runClient(*pki_, echo.port(), "");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("O = second, CN = *.example.test"), std::string::npos) << next.out;

  // The server has been waiting in its single read since the handshake. These 10 bytes complete
  // it, and the echo and an orderly close follow on the old connection.
  ASSERT_EQ(::write(input, "still here", 10), 10);
  ::close(input);
  EXPECT_TRUE(open.waitStdout("still here")) << open.out() << open.err();
  EXPECT_EQ(open.waitExit(10'000ms), 0) << open.err();
}

TEST_F(TlsTest, ABadReloadKeepsTheCertificateLoadedBefore) {
  TlsContextHolder holder(files_);
  ASSERT_EQ(holder.load(), "");
  TlsEcho echo(holder);
  struct Case {
    std::string certificate, key;  // what the files hold at the reload
    std::string report;
  };
  const std::string empty = pki_->dir() + "/empty.pem";
  // The temporary stream creates the file, and closes it empty at the end of the statement.
  std::ofstream{empty};
  const std::string kept = "Reloading the TLS certificate failed, the one loaded before stays: ";
  const Case cases[] = {
      // A new certificate whose key has not been copied yet: the usual half-done renewal.
      {second_->chainFile, first_->keyFile,
       kept + "TLS key file " + files_.keyFile + " does not match the certificate in " + files_.certificateFile},
      {empty, first_->keyFile, kept + "TLS certificate file " + files_.certificateFile + ": "},
  };
  // Reports add up over the cases: case 0 waits for one report and reads entry 0, case 1 waits for
  // two and reads entry 1. Both files are rewritten each time, so no case builds on the one
  // before.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    replaceFile(cases[i].certificate, files_.certificateFile);
    replaceFile(cases[i].key, files_.keyFile);
    ::raise(SIGHUP);
    ASSERT_TRUE(eventually([&] { return echo.reports().size() == i + 1; }));
    EXPECT_TRUE(echo.reports()[i].starts_with(cases[i].report)) << echo.reports()[i];
    // Needs a new connection, since one already open would keep its context whatever the reload
    // did.
    const ClientRun run = runClient(*pki_, echo.port(), "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("O = first, CN = *.example.test"), std::string::npos) << run.out;
  }
}

TEST_F(TlsTest, LoadErrorsNameTheFileAtFault) {
  const std::string dir = pki_->dir();
  const std::string encryptedKey = dir + "/encrypted.key";
  ASSERT_EQ(runShell("openssl pkey -in " + first_->keyFile + " -aes256 -passout pass:secret -out " + encryptedKey),
            "");
  const std::string garbage = dir + "/garbage.pem";
  // The PEM markers are in order and only the body is bad, unlike the empty file, which has no
  // markers at all.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string empty = dir + "/empty.pem";
  std::ofstream{empty};
  struct Case {
    const char* name;
    TlsFiles files;
    std::string error;  // the start of the message
  };
  // Each pair is the certificate file, then the key file. All but the last two cases swap in one
  // bad file, or one in the wrong place, and the expected text names that file and its role; a
  // mismatch names both files.
  const Case cases[] = {
      {"missing certificate", {dir + "/missing.pem", first_->keyFile},
       "cannot read TLS certificate file " + dir + "/missing.pem: No such file or directory"},
      {"missing key", {first_->chainFile, dir + "/missing.key"},
       "cannot read TLS key file " + dir + "/missing.key: No such file or directory"},
      {"a directory", {dir, first_->keyFile}, "cannot read TLS certificate file " + dir + ": Is a directory"},
      {"empty certificate", {empty, first_->keyFile}, "TLS certificate file " + empty + ": "},
      {"garbled certificate", {garbage, first_->keyFile}, "TLS certificate file " + garbage + ": "},
      {"key where the certificate goes", {first_->keyFile, first_->keyFile},
       "TLS certificate file " + first_->keyFile + ": "},
      {"certificate where the key goes", {first_->chainFile, first_->chainFile},
       "TLS key file " + first_->chainFile + ": "},
      // Must fail at once, never wait for a passphrase on a terminal.
      {"encrypted key", {first_->chainFile, encryptedKey}, "TLS key file " + encryptedKey + ": "},
      {"key of another certificate", {first_->chainFile, second_->keyFile},
       "TLS key file " + second_->keyFile + " does not match the certificate in " + first_->chainFile},
  };
  for (const Case& c : cases) {
    // Calls the loader directly, without holder or listener, so a failure shows as a null context
    // with its message.
    const TlsContextLoad loaded = loadTlsContext(c.files);
    EXPECT_EQ(loaded.context, nullptr) << c.name;
    EXPECT_TRUE(loaded.error.starts_with(c.error)) << c.name << ": " << loaded.error;
    // Where the message goes on with OpenSSL's reason, there is one.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(loaded.error.size(), c.error.size()) << c.name;
    }
  }
}

}  // namespace
