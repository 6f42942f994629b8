#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <vector>

#include "libs/platform/fs.h"
#include "libs/platform/system_error.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/platform/testing/trusted_ca.h"

namespace kvln::testing {

// The store and the certificate added to it; the certificate goes first, and
// its removal is written through at once, as its addition was.
struct ScopedTrustedCa::Impl {
  ~Impl() {
    if (certificate != nullptr) {
      CertDeleteCertificateFromStore(certificate);  // frees it too
      CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store != nullptr) CertCloseStore(store, 0);
  }
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT certificate = nullptr;
};

namespace {

constexpr char kRootStore[] = "the current user's root store";

// The DER bytes of the first certificate of a PEM text.
Result<std::vector<BYTE>> DerOfPem(const std::string& pem, const std::string& path) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return SystemError("CryptStringToBinary", path, LastSystemError());
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return SystemError("CryptStringToBinary", path, LastSystemError());
  }
  der.resize(size);
  return der;
}

}  // namespace

ScopedTrustedCa::ScopedTrustedCa(const std::string& pem_path) : impl_(std::make_unique<Impl>()) {
  if (!RunningUnderWine()) {
    failure_ = "the test CA is trusted under Wine only: on Windows it would change " +
               std::string(kRootStore);
    return;
  }
  Result<std::string> pem = fs::ReadFile(pem_path);
  if (!pem.ok()) {
    failure_ = pem.error().message();
    return;
  }
  Result<std::vector<BYTE>> der = DerOfPem(*pem, pem_path);
  if (!der.ok()) {
    failure_ = der.error().message();
    return;
  }
  impl_->store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (impl_->store == nullptr) {
    failure_ = SystemError("CertOpenStore", kRootStore, LastSystemError()).message();
    return;
  }
  if (!CertAddEncodedCertificateToStore(impl_->store, X509_ASN_ENCODING, der->data(),
                                        static_cast<DWORD>(der->size()), CERT_STORE_ADD_NEW,
                                        &impl_->certificate)) {
    failure_ =
        SystemError("CertAddEncodedCertificateToStore", kRootStore, LastSystemError()).message();
    return;
  }
  // Written through to where every other opening of the store reads it.
  if (!CertControlStore(impl_->store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    failure_ = SystemError("CertControlStore", kRootStore, LastSystemError()).message();
  }
}

ScopedTrustedCa::~ScopedTrustedCa() = default;

}  // namespace kvln::testing
