#pragma once
// A throwaway PKI for TLS tests, made with the openssl command line in a temporary
// directory that is removed with it: a root (the one clients trust), an intermediate,
// and leaf certificates the intermediate signs, written with their chain.
#include <string>

namespace testing_support {

class TestPki {
 public:
  TestPki();  // throws std::runtime_error when openssl fails
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }

  struct Leaf {
    std::string chainFile;  // the leaf, then the intermediate
    std::string keyFile;
  };
  // A server certificate for dnsName (e.g. "*.example.test") with O=organization, so tests
  // tell two certificates apart; files named after `name`. Throws when openssl fails.
  Leaf issue(const std::string& name, const std::string& dnsName, const std::string& organization) const;

 private:
  std::string dir_;
};

// Runs a shell script within a time limit; its standard error when it fails, else "".
std::string runShell(const std::string& script);

}  // namespace testing_support
