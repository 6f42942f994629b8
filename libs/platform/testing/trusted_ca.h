// The test server's certificate authority (the PEM file that
// KVLN_TEST_CA names, see test_server.py) trusted for one test.
#ifndef KVLN_PLATFORM_TESTING_TRUSTED_CA_H_
#define KVLN_PLATFORM_TESTING_TRUSTED_CA_H_

#include <memory>
#include <string>

namespace kvln::testing {

// Trusts the CA while it lives. Natively SSL_CERT_FILE names it (the roots
// libcurl reads), and is put back afterwards. On Windows the certificate goes
// into the current user's root store and is removed afterwards; that is done
// only under Wine, whose prefix is the test session's own: on Windows itself
// the system asks the user first, and a test that dies would leave the CA
// trusted. Wine reads the roots once a process, at its first certificate
// check: a CA trusted after that check is not seen, one taken back still is.
// The test's thread only.
class ScopedTrustedCa {
 public:
  explicit ScopedTrustedCa(const std::string& pem_path);
  ~ScopedTrustedCa();
  ScopedTrustedCa(const ScopedTrustedCa&) = delete;
  ScopedTrustedCa& operator=(const ScopedTrustedCa&) = delete;

  // Why the CA is not trusted; empty when it is.
  const std::string& failure() const { return failure_; }

 private:
  struct Impl;  // per platform
  std::unique_ptr<Impl> impl_;
  std::string failure_;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_TRUSTED_CA_H_
