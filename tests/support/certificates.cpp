/*
 * Builds a certificate chain by handing small openssl scripts to the shell. The constructor has to
 * finish first, because every leaf is signed with the intermediate's key and certificate that it
 * leaves in the directory. Each script stops at a failing command through set -e, and its error
 * text becomes an exception.
 */
#include "tests/support/certificates.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/support.hpp"

namespace testing_support {
namespace {

// EC P-256 keys: quick to make, and every TLS client takes them.
constexpr const char* keyFunction =
    "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n";

}  // namespace

std::string runShell(const std::string& script) {
  Process shell("/bin/sh", {"-c", script});
  const auto status = shell.waitExit(30'000ms);
  // A timeout leaves the optional empty, which doesn't equal 0, so it is reported as a failure
  // too.
  if (status == 0) return {};
  return "shell script failed (" + (status ? std::to_string(*status) : std::string("timed out")) + "): " + shell.err();
}

TestPki::TestPki() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/quillmoor-pki-XXXXXX";
  if (::mkdtemp(path) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = path;
  // pathlen:0 lets the intermediate sign leaves but no further authorities.
  const std::string error = runShell(
      "set -e\ncd '" + dir_ + "'\n" + keyFunction +
      "key ca.key; key int.key\n"
      "openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj '/CN=Quillmoor Test Root' "
      "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
      "printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > int.ext\n"
      "openssl req -new -key int.key -subj '/CN=Quillmoor Test Intermediate' |"
      "  openssl x509 -req -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile int.ext -out int.pem\n");
  if (!error.empty()) throw std::runtime_error(error);
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestPki::Leaf TestPki::issue(const std::string& name, const std::string& dnsName,
                             const std::string& organization) const {
  // Shared by all instances and incremented before use, so the first leaf gets serial 101.
  static int serial = 100;
  // The arguments are pasted between single quotes, which keeps the shell from expanding
  // "*.example.test"; they must hold no quote themselves.
  const std::string error = runShell(
      "set -e\ncd '" + dir_ + "'\n" + keyFunction + "key '" + name + ".key'\n" +
      "printf 'basicConstraints=CA:FALSE\\nsubjectAltName=DNS:" + dnsName +
      "\\nextendedKeyUsage=serverAuth\\n' > '" + name + ".ext'\n" +
      "openssl req -new -key '" + name + ".key' -subj '/O=" + organization + "/CN=" + dnsName + "' |" +
      "  openssl x509 -req -CA int.pem -CAkey int.key -set_serial " + std::to_string(++serial) +
      " -days 2 -extfile '" + name + ".ext' -out '" + name + ".leaf'\n" +
      "cat '" + name + ".leaf' int.pem > '" + name + ".pem'\n");
  if (!error.empty()) throw std::runtime_error(error);
  return {dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
}

}  // namespace testing_support
