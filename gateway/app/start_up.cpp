/*
 * Composes the gateway's start and stop messages from its options, bound addresses and public
 * URLs, and returns them for the caller to log. The functions keep no state and call each other
 * only through the shared clients' note.
 */
#include "gateway/app/start_up.hpp"

namespace quillmoor::gateway {
namespace {

// A client using a gateway on this machine shows its public URL on port 8080, whatever
// ours is: the last public port's lines say which URL works instead.
void addClientsNote(std::vector<std::string>& lines, const PublicUrls& urls) {
  // The whole URL is compared, scheme and port included, so a localhost gateway on another port
  // still gets the note.
  if (const std::string url = urls.of("<subdomain>"); url != "http://<subdomain>.localhost:8080")
    lines.push_back("Clients on this machine show http://<subdomain>.localhost:8080 on their screen; the URL that works is " +
                    url + "/ (each tunnel's is logged when it registers)");
}

}  // namespace

std::vector<std::string> publicHttpLines(const std::string& bound, const GatewayOptions& options,
                                         const PublicUrls& urls) {
  std::vector<std::string> lines;
  if (options.httpRedirect) {
    lines.push_back("Public HTTP on " + bound + " redirects every request to HTTPS");
  } else {
    std::string url = "http://<subdomain>." + urls.domain;
    if (urls.httpPort != 80) url += ":" + std::to_string(urls.httpPort);
    lines.push_back("Public HTTP on " + bound + " for " + url + "/");
  }
  // With HTTPS on, publicHttpsLines adds the note instead, so it isn't given twice.
  if (!urls.https) addClientsNote(lines, urls);
  return lines;
}

std::vector<std::string> publicHttpsLines(const std::string& bound, const PublicUrls& urls,
                                          const TlsContextHolder& tls) {
  std::vector<std::string> lines{"Public HTTPS on " + bound + " for " + urls.of("<subdomain>") +
                                 "/ with the certificate in " + tls.files().certificateFile};
  addClientsNote(lines, urls);
  return lines;
}

std::vector<std::string> admissionLines(const GatewayOptions& options, std::size_t tokens) {
  std::string admission = std::to_string(tokens) + " authtoken(s) accepted; clients without one ";
  // requireAuth wins over the tokens file. Without it the file's path decides, not the count: a
  // named file with 0 tokens still reads "are refused".
  admission += options.requireAuth        ? "wait for a token holder's authorization in the browser"
               : options.tokensFile.empty() ? "are admitted"
                                            : "are refused";
  std::vector<std::string> lines{admission};
  if (options.proxyProtocol)
    lines.push_back("Every connection on the public and control ports must start with a PROXY protocol header");
  return lines;
}

// Only a count of 1 takes the singular, so 0 reads "closing 0 tunnels".
std::string stoppingLine(std::string_view signal, std::size_t tunnels) {
  return "Stopping on " + std::string(signal) + ": closing " + std::to_string(tunnels) +
         (tunnels == 1 ? " tunnel" : " tunnels") + " and every stream";
}

}  // namespace quillmoor::gateway
