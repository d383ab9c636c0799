// OpenSSL handles and error reporting shared by the files of this layer. Never included above it.
#pragma once

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/cms/Certificate.h"
#include "platform/cms/CmsError.h"
#include "platform/cms/RecipientIdentitySource.h"

namespace qb::platform::cms {

struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueCms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniqueX509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using UniqueStore = std::unique_ptr<X509_STORE, X509StoreFree>;
using UniqueStoreCtx = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Certificate::State {
  std::vector<std::uint8_t> der;
  UniqueX509 x509;
};

struct PrivateKey::State {
  UniquePkey key;
};

/// The parsed certificate; owned by the certificate.
inline X509* x509Of(const Certificate& certificate) { return certificate.state().x509.get(); }

/// A certificate from a parsed one (its reference count is raised, the caller keeps its own).
/// Fails only when the certificate cannot be encoded.
Expected<Certificate, CmsError> certificateFromX509(X509* x509);

/// Drains this thread's OpenSSL error queue into one line ("" when it was empty).
std::string drainOpenSslErrors();

/// An error whose message ends with OpenSSL's reasons, if any; the queue is left empty.
CmsError openSslError(CmsStatus status, std::string_view message);

/// Empties this thread's OpenSSL error queue when the operation that made it leaves, so a failure
/// we have already reported does not show up in the next, unrelated one.
class ErrorQueueScope {
 public:
  ErrorQueueScope() = default;
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

/// A read-only memory BIO over `bytes` (which must outlive it); null only when out of memory.
UniqueBio memoryBio(std::span<const std::uint8_t> bytes);

}  // namespace qb::platform::cms
