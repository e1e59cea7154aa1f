// The gateway's composition root: it reads the options, builds each port's service with
// only what that service uses, lists the ports in one table, and runs until a signal
// stops it.
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "common/copy.hpp"
#include "common/dial.hpp"
#include "common/net.hpp"
#include "common/output.hpp"
#include "gateway/admission/address_list.hpp"
#include "gateway/admission/token_check.hpp"
#include "gateway/admission/visitors.hpp"
#include "gateway/app/drain.hpp"
#include "gateway/app/listeners.hpp"
#include "gateway/app/node.hpp"
#include "gateway/app/options.hpp"
#include "gateway/app/signals.hpp"
#include "gateway/app/start_up.hpp"
#include "gateway/auth/auth_page.hpp"
#include "gateway/control/control_port.hpp"
#include "gateway/http/public_urls.hpp"
#include "gateway/inspect/capture_store.hpp"
#include "gateway/inspect/inspector.hpp"
#include "gateway/observe/counters.hpp"
#include "gateway/observe/log_batch.hpp"
#include "gateway/observe/log_events.hpp"
#include "gateway/public/public_port.hpp"
#include "gateway/public/redirect_port.hpp"
#include "gateway/registry/redis_registry.hpp"
#include "gateway/registry/tunnel_table.hpp"
#include "gateway/streams/waiting_streams.hpp"

namespace {

using namespace quillmoor;
using namespace quillmoor::gateway;

// A balancer sends its PROXY header as it connects; two seconds is plenty on any network.
constexpr std::chrono::milliseconds proxyHeaderTimeLimit{2000};

// Within the two seconds a service manager gives a stopping gateway.
constexpr std::chrono::milliseconds drainBudget{1500};

template <class Service>
std::function<asio::awaitable<void>(Arrival)> handlerOf(Service& service) {
  return [&service](Arrival arrival) { return service.handle(std::move(arrival)); };
}

int optionError(const char* program, const std::string& error) {
  printErr(std::string(program) + ": " + error + "\nTry '" + program + " --help' for more information.\n");
  return 2;
}

int fail(const char* program, const std::string& error) {
  printErr(std::string(program) + ": " + error + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::help:
      printOut(helpText(argv[0]));
      return 0;
    case ParsedOptions::Outcome::error:
      return optionError(argv[0], parsed.error);
    case ParsedOptions::Outcome::run:
      break;
  }
  const GatewayOptions& options = parsed.options;

  // A reader of the log that went away must not take every tunnel down with it.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  groupIpv6By(static_cast<unsigned>(options.ipv6PrefixLength));

  TokenList tokens;
  if (!options.tokensFile.empty()) {
    LoadedTokens loaded = loadTokens(options.tokensFile);
    if (!loaded.error.empty()) return fail(argv[0], loaded.error);
    tokens = std::move(loaded.tokens);
    // Nobody could ever sign in to authorize a waiting client: a mistake on the command line.
    if (options.requireAuth && tokens.size() == 0)
      return optionError(argv[0], "--require-auth needs an authtoken to sign in with, and the tokens file " +
                                      options.tokensFile + " holds none");
  }
  std::unique_ptr<TlsContextHolder> tls;
  if (!options.tlsCertFile.empty()) {
    tls = std::make_unique<TlsContextHolder>(TlsFiles{options.tlsCertFile, options.tlsKeyFile});
    if (const std::string error = tls->load(); !error.empty()) return fail(argv[0], error);
  }

  // The io_context goes first at the end (see endTasksFirst), so that the tasks it still
  // holds release their names, places and waits into what they refer to, all made here.
  // One thread runs every socket: their operations need no lock. The scheduler keeps its
  // own, as the resolver's thread hands its answers back through it.
  auto io = std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  // Every log line goes through the one batch, so a busy gateway writes many in one call.
  LogBatch logBatch(*io);
  const auto writeLine = [&logBatch](std::string_view line) { logBatch.write(line); };
  RateLimitedLog rateLimitedLog(io->get_executor(), writeLine);
  LogEvents log(rateLimitedLog, writeLine);
  Counters counters;
  EventFanOut events;
  events.subscribe(log);
  events.subscribe(counters);

  // Registrations waiting for the browser hold names too, apart from the tunnels' limit,
  // which the control port keeps.
  const RegistryLimits registryLimits{options.maxTunnels + options.maxWaitingAuth, options.maxWaitingStreams};
  std::unique_ptr<Registry> registry;
  if (options.registry.empty()) {
    registry = std::make_unique<TunnelTable>(io->get_executor(), registryLimits);
  } else {
    RedisRegistrySettings shared;
    shared.address = *parseRedisUrl(options.registry);
    registry = std::make_unique<RedisRegistry>(io->get_executor(), registryLimits, shared, events);
  }
  // This node's half of the streams: where a data connection finds the request it serves.
  WaitingStreams waitingStreams;
  TokenGate tokenGate(std::move(tokens), events);
  VisitorLimits visitorLimits(options);
  // A copy's pipe pair is two of the visitors' descriptors; without room it copies through memory.
  allowNewPipes([&visitorLimits] { return visitorLimits.descriptors.hasRoom(2); });
  // Behind a balancer: who may send a PROXY header, and the limits while one comes.
  ProxyPhase proxyPhase{AddressList::parse(options.proxyProtocolFrom).value_or(AddressList{}),
                        visitorLimits.heads,
                        visitorLimits.descriptors};
  PublicUrls urls{options.domain, tls != nullptr};

  // This node among the nodes of a shared registry; where it is reached is known once bound.
  NodeIdentity self{options.nodeId.empty() ? generatedNodeId() : options.nodeId, {}, {}};

  // The services, each with only what it uses.
  ControlPort control(options, *registry, waitingStreams, tokenGate, urls, self.id, visitorLimits.descriptors, events);
  RequestIds requestIds;  // one sequence over both public ports
  PublicPort publicHttp(options, *registry, waitingStreams, visitorLimits, nullptr, events, requestIds);
  PublicPort publicHttps(options, *registry, waitingStreams, visitorLimits, tls.get(), events, requestIds);
  RedirectPort redirect(options, visitorLimits, urls, events);
  AuthPage authPage(options, *registry, tokenGate, visitorLimits, urls, events);
  // The inspector captures only while it listens (subscribed below, once it does); its
  // replays go through the public HTTP port's relay.
  CaptureStore captured({options.inspectKeep, options.inspectMaxBytes});
  Inspector inspector(options.inspectToken, captured, counters, &publicHttp, events);
  const std::optional<gateway::HostPort> inspectAt =
      parseHostPort(options.inspect.empty() ? defaultInspectAddress : options.inspect);  // none when off

  // Declared after everything the tasks refer to and before the listeners (whose acceptors
  // must go before the io_context), so it runs in between.
  const struct EndTasksFirst {
    std::unique_ptr<asio::io_context>& io;
    ~EndTasksFirst() { io.reset(); }
  } endTasksFirst{io};

  // The ports. Behind a balancer, which sends its PROXY header at once, a header has a short
  // time of its own (or the port's first-line or head time, when shorter still), and only the
  // balancers trusted may send one. The authorization page is not behind the balancer.
  using std::chrono::milliseconds;
  const milliseconds controlLimit =
      options.proxyProtocol ? std::min(proxyHeaderTimeLimit, options.greetingTimeout) : milliseconds(0);
  const milliseconds publicLimit =
      options.proxyProtocol ? std::min(proxyHeaderTimeLimit, options.headTimeout) : milliseconds(0);
  // With a shared registry the other nodes pass on the visitors and data connections they
  // cannot serve behind a PROXY header naming the real peer, believed from trusted peers only.
  const auto fromTrusted = [&proxyPhase](const asio::ip::address& peer) { return proxyPhase.trusted.contains(peer); };
  const bool severalNodes = !options.registry.empty();
  const NodeHeaders controlHeaders =
      severalNodes ? NodeHeaders{fromTrusted, std::min(proxyHeaderTimeLimit, options.greetingTimeout)} : NodeHeaders{};
  const NodeHeaders publicHeaders =
      severalNodes ? NodeHeaders{fromTrusted, std::min(proxyHeaderTimeLimit, options.headTimeout)} : NodeHeaders{};
  Listeners listeners(*io, events);
  if (options.proxyProtocol) listeners.guardProxyHeaders(proxyPhase);
  listeners.add({"the control port", "control connections", "control", options.controlPort, handlerOf(control),
                 controlLimit, [](const std::string& bound) { return lines("Control connections on " + bound); }},
                controlHeaders);
  ListenerRow publicHttpRow{"the public HTTP port", "public HTTP", "http", options.httpPort,
                            options.httpRedirect ? handlerOf(redirect) : handlerOf(publicHttp), publicLimit,
                            [&](const std::string& bound) { return publicHttpLines(bound, options, urls); }};
  // A visitor whose TLS a trusted node or balancer ended came over HTTPS already: served, not redirected.
  if (options.httpRedirect) publicHttpRow.handleOverTls = handlerOf(publicHttp);
  listeners.add(std::move(publicHttpRow), publicHeaders);
  if (tls)
    listeners.add({"the public HTTPS port", "public HTTPS", "https", options.httpsPort, handlerOf(publicHttps),
                   publicLimit, [&](const std::string& bound) { return publicHttpsLines(bound, urls, *tls); }},
                  publicHeaders);
  listeners.add({"the authorization port", "the authorization page", "auth", options.authPort, handlerOf(authPage),
                 milliseconds(0), [](const std::string& bound) { return lines("Authorization page on " + bound); }});
  if (inspectAt)
    listeners.add({"the inspector's port", "the request inspector", "inspect", inspectAt->port, handlerOf(inspector),
                   milliseconds(0),
                   [](const std::string& bound) { return lines("Request inspector on http://" + bound + "/"); },
                   asio::ip::make_address(inspectAt->address),
                   // Only the default may be taken (by another gateway's, most likely); an address given must be had.
                   options.inspect.empty() ? "Request inspector not started: " + std::string(defaultInspectAddress) +
                                                 " is in use (--inspect ADDR picks another address)"
                                           : std::string()});

  handleSignals(*io, tls.get(), events, [&](std::string_view signal) {
    events.note(stoppingLine(signal, registry->size()));
    asio::co_spawn(*io,
                   drainThenStop(*io, listeners, *registry,
                                 {&publicHttp.connections(), &publicHttps.connections(), &redirect.connections(),
                                  &authPage.connections(), &control.connections(), &inspector.connections()},
                                 rateLimitedLog, drainBudget),
                   asio::detached);
  });
  if (const std::string error = listeners.open(asio::ip::make_address(options.listenAddress)); !error.empty())
    return fail(argv[0], error);
  urls.httpPort = options.publicHttpPort ? options.publicHttpPort : listeners.boundPort("http");
  urls.httpsPort = options.publicHttpsPort ? options.publicHttpsPort : listeners.boundPort("https");
  urls.authPort = listeners.boundPort("auth");
  self = nodeIdentity(self.id, options.nodeAddress, options.listenAddress, listeners.boundPort("http"),
                      listeners.boundPort("control"));
  if (const std::uint16_t inspectPort = listeners.boundPort("inspect"); inspectPort != 0) {
    inspector.listening(inspectAt->address, inspectPort);
    if (options.inspectKeep > 0) events.subscribe(captured);
  }
  for (const std::string& line : listeners.startLines()) events.note(line);
  for (const std::string& line : admissionLines(options, tokenGate.size())) events.note(line);
  if (!options.portsFile.empty())
    if (const std::string error = writePortsFile(options.portsFile, listeners.portsFileText()); !error.empty())
      return fail(argv[0], error);
  // Started last: from here on only the drain ends the run, and it ends the registry's tasks.
  registry->start(self);
  listeners.start();

  // Returns once a signal has drained and stopped it; the process exits 0. What the drain
  // logged last goes out before the lines of the tasks that end as the io_context goes.
  io->run();
  logBatch.flush();
  // The io_context waits for the resolver's thread as it goes, and a DNS server that never
  // answers holds that thread for as long as it likes: with a lookup still out, end here.
  if (lookupsUnanswered() > 0) exitNow(0);
  return 0;
}
