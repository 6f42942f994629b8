/*
 * Points SSL_CERT_FILE at the given PEM file through a ScopedEnv held in Impl; failure_ stays
 * empty here.
 */
#include "libs/platform/testing/scoped_env.h"
#include "libs/platform/testing/trusted_ca.h"

namespace kvln::testing {

struct ScopedTrustedCa::Impl {
  ScopedEnv env;
};

ScopedTrustedCa::ScopedTrustedCa(const std::string& pem_path) : impl_(std::make_unique<Impl>()) {
  impl_->env.Set("SSL_CERT_FILE", pem_path);
}

ScopedTrustedCa::~ScopedTrustedCa() = default;

}  // namespace kvln::testing
