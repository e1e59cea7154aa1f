/*
 * Turns the registry's reason for refusing a name into two texts, one for the client and one for
 * the log. The reply is built first and serves as the log text too, unless the name is invalid and
 * holds characters outside the allowed set. In that case the log gets only the name's length.
 */
#include "gateway/control/name_refusals.hpp"

#include "common/text.hpp"

namespace quillmoor::gateway {
namespace {

// Lower-case letters, digits and hyphens only: a name that may be logged as it came.
bool hasOnlyNameCharacters(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// What a refusal shows of a requested name: control characters escaped, long names cut.
std::string shownName(std::string_view name) {
  constexpr std::size_t shownLength = 64;
  // Cut before escaping, so the limit counts bytes of the raw name: of 70 bytes the first 64 are
  // escaped and "..." follows.
  if (name.size() <= shownLength) return escapeControls(name);
  return escapeControls(name.substr(0, shownLength)) + "...";
}

std::string replyFor(Registry::NameRefusal refusal, std::string_view requested, std::size_t tunnelLimit) {
  using Refusal = Registry::NameRefusal;
  switch (refusal) {
    case Refusal::none: break;
    case Refusal::tunnelLimit:
      return "the gateway already serves its limit of " + std::to_string(tunnelLimit) + " tunnels; try again later";
    case Refusal::noFreeName: return "no free subdomain could be generated; try again later";
    case Refusal::nameMissing: return "a subdomain is required (use 'random' for a generated one)";
    case Refusal::invalidName:
      return "subdomain '" + shownName(requested) +
             "' is not a valid DNS label (1-63 lower-case letters, digits and hyphens, no hyphen at either end)";
    case Refusal::nameTaken: return "subdomain '" + std::string(requested) + "' is already taken";
    case Refusal::unavailable: return "the tunnel registry is unavailable; try again later";
  }
  // Reached for `none`, which gives an empty reply.
  return {};
}

}  // namespace

NameRefusalWords nameRefusalWords(Registry::NameRefusal refusal, std::string_view requested, std::size_t tunnelLimit) {
  NameRefusalWords words;
  words.reply = replyFor(refusal, requested, tunnelLimit);
  // Refused as invalid, "My_app" is logged only as 6 bytes, while "-app" has just allowed
  // characters and is logged with the full reply.
  const bool hidden = refusal == Registry::NameRefusal::invalidName && !hasOnlyNameCharacters(requested);
  words.logged = hidden ? "subdomain: an invalid name of " + std::to_string(requested.size()) + " bytes" : words.reply;
  return words;
}

}  // namespace quillmoor::gateway
