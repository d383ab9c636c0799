/*
 * Decides whether a certificate chains to a trust anchor. TrustEvaluator::create fills one OpenSSL
 * store from the system anchors, the anchor folder and the user trust folder, and keeps the user's
 * certificates in a list as well. evaluate runs OpenSSL's path validation against that store, or
 * against a temporary one built from the caller's anchors, and turns the outcome into a
 * TrustResult with a printable description. An untrusted certificate is a normal result; an error
 * means that no verdict was reached. sharedTrustEvaluator keeps one evaluator for the process and
 * rebuilds it when its key changes.
 */
#include "platform/cms/Trust.h"

#include <cstdlib>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/cms/OpenSsl.h"

namespace qb::platform::cms {

// The certificates in userTrusted are in store as well: the store settles whether a chain is
// trusted, the list whether a trusted chain gives Proceed or Unspecified.
struct TrustEvaluator::State {
  TrustConfiguration configuration;
  UniqueStore store;
  std::vector<Certificate> userTrusted;
  std::vector<std::string> skipped;
};

namespace {

// An anchor file holds one certificate or a PEM bundle; a megabyte is far beyond either.
constexpr std::uintmax_t kMaxAnchorFileBytes = 1024 * 1024;

// A folder that is missing or cannot be opened sets error at once, so the loop never runs and the
// result is empty. Sorting makes the load order, and the order of the skipped messages,
// independent of the file system.
std::vector<std::filesystem::path> filesIn(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (!it->is_regular_file(error)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every certificate in a PEM file (with any trust settings it carries), or the one DER
// certificate that is the whole file.
Expected<std::vector<Certificate>, std::string> certificatesInFile(
    const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return Unexpected(path.string() + ": " + error.message());
  // Checked before reading, so an oversized file is never brought into memory. Exactly 1048576
  // bytes still pass.
  if (size > kMaxAnchorFileBytes) return Unexpected(path.string() + ": file too large");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (!in.eof() && !in.good()) return Unexpected(path.string() + ": cannot read");

  std::vector<Certificate> found;
  UniqueBio bio = memoryBio(bytes);
  if (!bio) return Unexpected(path.string() + ": out of memory");
  // The AUX reader also accepts OpenSSL's trusted certificate form and keeps the trust settings in
  // the X509. Those settings can later make validation report a rejected certificate, which
  // classify turns into Deny.
  while (UniqueX509 x509{PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)}) {
    auto certificate = certificateFromX509(x509.get());
    if (certificate) found.push_back(std::move(*certificate));
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (found.empty()) {
    // DER is tried only when the PEM pass found nothing; DER bytes hold no PEM header, so that
    // pass simply comes back empty.
    auto certificate = Certificate::fromDer(bytes);
    if (!certificate) return Unexpected(path.string() + ": not a PEM or DER certificate");
    found.push_back(std::move(*certificate));
  }
  return found;
}

// Puts the certificates of a folder into store and, when remember is given, into that list too. A
// file that cannot be used is noted in skipped and the rest still load, while a store that refuses
// a certificate ends the whole set-up.
Expected<void, CmsError> addFolder(const std::string& folder, X509_STORE* store,
                                   std::vector<Certificate>* remember,
                                   std::vector<std::string>& skipped) {
  if (folder.empty()) return {};
  for (const auto& path : filesIn(folder)) {
    auto certificates = certificatesInFile(path);
    if (!certificates) {
      skipped.push_back(std::move(certificates).error());
      continue;
    }
    for (auto& certificate : *certificates) {
      if (X509_STORE_add_cert(store, x509Of(certificate)) != 1) {
        return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "cannot add an anchor"));
      }
      // The move has to follow the store call, which still needs the certificate; the store holds
      // its own reference.
      if (remember != nullptr) remember->push_back(std::move(certificate));
    }
  }
  return {};
}

// Codes not listed fall to the fatal result, so a code nobody considered is never reported as
// recoverable. For example, an expired certificate is recoverable, while a bad signature reaches
// the default.
TrustResult classify(int error) {
  switch (error) {
    case X509_V_ERR_CERT_REJECTED:
      return TrustResult::Deny;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return TrustResult::RecoverableTrustFailure;
    default:
      return TrustResult::FatalTrustFailure;
  }
}

std::string quoted(const Certificate& certificate) { return "'" + certificate.subjectLine() + "'"; }

// Nanoseconds, so that a file added within the same second as the last look is still noticed.
std::int64_t modificationTime(const std::string& folder) {
  // A missing folder gives 0, so its later creation changes the value. For example, 5 s and 7 ns
  // give 5000000007. A folder's time moves when entries are added, removed or renamed, not when a
  // file is rewritten in place.
  struct stat info {};
  if (folder.empty() || ::stat(folder.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

std::string_view trustResultName(TrustResult result) {
  switch (result) {
    case TrustResult::Proceed:
      return "proceed";
    case TrustResult::Unspecified:
      return "unspecified";
    case TrustResult::RecoverableTrustFailure:
      return "recoverable trust failure";
    case TrustResult::Deny:
      return "deny";
    case TrustResult::FatalTrustFailure:
      return "fatal trust failure";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new enumerator is left without a name.
  return "unknown";
}

TrustConfiguration TrustConfiguration::standard() {
  return standard(ProcessContext::process().caller().effectiveUid);
}

TrustConfiguration TrustConfiguration::standard(uid_t user) {
  TrustConfiguration configuration;
  configuration.anchorFolder = underRoot("/etc/quorbis/anchors");
  // User 501 gets /etc/quorbis/user-trust/501 under the file-system root.
  configuration.userTrustFolder = underRoot("/etc/quorbis/user-trust/" + std::to_string(user));
  return configuration;
}

TrustEvaluator::TrustEvaluator(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
TrustEvaluator::~TrustEvaluator() = default;

const std::vector<std::string>& TrustEvaluator::skippedFiles() const { return state_->skipped; }
const TrustConfiguration& TrustEvaluator::configuration() const { return state_->configuration; }

namespace {

// The system's anchors. The hashed certificate folder is looked up by subject hash when an issuer
// is needed, which costs a few stats; the generic store loader that the library's default set-up
// adds as well reads the whole folder on every lookup, which made each evaluation slower than the
// signature checks themselves, so it is left out. The bundle file is read only when there is no
// folder to look in.
bool addSystemStore(X509_STORE* store) {
  // The environment variables OpenSSL itself honours come first, then its built-in paths.
  const char* folder = std::getenv(X509_get_default_cert_dir_env());
  if (folder == nullptr) folder = X509_get_default_cert_dir();
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  std::error_code ignored;
  // is_directory with an error code gives false instead of throwing, so an unusable folder leads
  // on to the bundle file. With neither present the function still succeeds and the store simply
  // has no system anchors.
  if (folder != nullptr && std::filesystem::is_directory(folder, ignored)) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return false;
    // OpenSSL takes a list of folders separated by ':'.
    return X509_LOOKUP_add_dir(lookup, folder, X509_FILETYPE_PEM) == 1;
  }
  if (file != nullptr && std::filesystem::is_regular_file(file, ignored)) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr) return false;
    // A bundle that does not load does not fail the set-up; create empties the error queue
    // afterwards.
    X509_LOOKUP_load_file(lookup, file, X509_FILETYPE_PEM);
  }
  return true;
}

}  // namespace

Expected<std::shared_ptr<const TrustEvaluator>, CmsError> TrustEvaluator::create(
    const TrustConfiguration& configuration) {
  // Clears the queue on the early returns too, after openSslError has taken the reasons it needs.
  ErrorQueueScope queue;
  auto state = std::make_unique<State>();
  state->configuration = configuration;
  state->store.reset(X509_STORE_new());
  if (!state->store) return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "no store"));
  if (configuration.useSystemStore && !addSystemStore(state->store.get())) {
    return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "cannot use the system store"));
  }
  ERR_clear_error();  // a missing default file or folder is not a failure
  // No list is passed for these anchors, so a chain that ends in one is Unspecified rather than
  // Proceed.
  auto anchors = addFolder(configuration.anchorFolder, state->store.get(), nullptr, state->skipped);
  if (!anchors) return Unexpected(std::move(anchors).error());
  // User-trusted certificates become anchors as well as list entries, so a chain can end at one
  // without any other anchor.
  auto user = addFolder(configuration.userTrustFolder, state->store.get(), &state->userTrusted,
                        state->skipped);
  if (!user) return Unexpected(std::move(user).error());
  return std::shared_ptr<const TrustEvaluator>(std::make_shared<TrustEvaluator>(std::move(state)));
}

// The steps are to choose the store, offer the other certificates as untrusted helpers, set the
// limits and the policy, verify, then describe the outcome. The evaluator's own state is only
// read; the context and any replacement store belong to this call.
Expected<TrustEvaluation, CmsError> TrustEvaluator::evaluate(
    std::span<const Certificate> certificates, TrustPolicy policy,
    const std::optional<std::vector<Certificate>>& anchors) const {
  ErrorQueueScope queue;
  if (certificates.empty()) {
    return Unexpected(CmsError{CmsStatus::EmptyChain, "no certificate to evaluate"});
  }
  // The limit counts the certificate under test: 64 are accepted, 65 are refused before any
  // OpenSSL work.
  if (certificates.size() > kMaxEvaluationCertificates) {
    return Unexpected(CmsError{CmsStatus::TooManyCertificates,
                               std::to_string(certificates.size()) +
                                   " certificates offered for one evaluation, more than the "
                                   "limit of " +
                                   std::to_string(kMaxEvaluationCertificates)});
  }
  X509_STORE* store = state_->store.get();
  // Declared before the context so that it is destroyed after it; the context borrows the store
  // and the untrusted stack without owning them.
  UniqueStore replacement;
  // An empty list is not the same as no list: it yields an empty store, against which nothing can
  // be trusted.
  if (anchors) {
    replacement.reset(X509_STORE_new());
    if (!replacement) return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "no store"));
    for (const auto& anchor : *anchors) {
      if (X509_STORE_add_cert(replacement.get(), x509Of(anchor)) != 1) {
        return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "cannot add an anchor"));
      }
    }
    store = replacement.get();
  }

  UniqueX509Stack untrusted(sk_X509_new_null());
  if (!untrusted) return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "out of memory"));
  // subspan(1) is valid because an empty list was refused above; with a single certificate it is
  // empty.
  for (const auto& certificate : certificates.subspan(1)) {
    if (sk_X509_push(untrusted.get(), x509Of(certificate)) <= 0) {
      return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "out of memory"));
    }
    // The stack's deleter frees its elements, so each needs a reference of its own. Raising the
    // count after a successful push means a failed push leaves nothing extra to release.
    X509_up_ref(x509Of(certificate));
  }
  UniqueStoreCtx context(X509_STORE_CTX_new());
  if (!context ||
      X509_STORE_CTX_init(context.get(), store, x509Of(certificates[0]), untrusted.get()) != 1) {
    return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "cannot set up the evaluation"));
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  // The limit counts the certificates in between: with 10, a chain may hold the tested
  // certificate, ten intermediates and the anchor, twelve in all.
  X509_VERIFY_PARAM_set_depth(parameters, static_cast<int>(state_->configuration.maxChainDepth));
  // An anchor is any certificate placed in the store, CA or not: that is what lets a user trust
  // one certificate, and lets a certificate be its own only anchor.
  X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
  // Without a configured time OpenSSL uses the current one. A configured 0 is still a real time,
  // the epoch, since presence is what is tested.
  if (state_->configuration.verificationTime) {
    X509_VERIFY_PARAM_set_time(parameters,
                               static_cast<std::time_t>(*state_->configuration.verificationTime));
  }
  // This only selects the check. Unsuitable key usage shows up during verification as an invalid
  // purpose, which classify calls recoverable.
  if (policy == TrustPolicy::SMime &&
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SMIME_SIGN) != 1) {
    return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "cannot set the policy"));
  }

  // 1 means verified, 0 means not trusted, and a negative value means the check could not be
  // completed. The last becomes an error so that it is not mistaken for a verdict on the
  // certificate.
  const int verified = X509_verify_cert(context.get());
  if (verified < 0) {
    return Unexpected(openSslError(CmsStatus::TrustSetupFailed, "the evaluation could not run"));
  }
  TrustEvaluation evaluation;
  // The chain belongs to the context, and certificateFromX509 takes references that outlive it.
  // This runs for failures as well, so callers can see how far the building got.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      if (auto certificate = certificateFromX509(sk_X509_value(chain, i))) {
        evaluation.chain.push_back(std::move(*certificate));
      }
    }
  }
  if (verified == 1) {
    // The whole chain is searched, both ends included, so trusting the tested certificate itself
    // also gives Proceed. Caller-supplied anchors switch the search off because they replace the
    // user's settings.
    const bool userTrusted =
        !anchors &&
        std::any_of(evaluation.chain.begin(), evaluation.chain.end(), [&](const Certificate& link) {
          return std::find(state_->userTrusted.begin(), state_->userTrusted.end(), link) !=
                 state_->userTrusted.end();
        });
    evaluation.result = userTrusted ? TrustResult::Proceed : TrustResult::Unspecified;
    evaluation.description = std::string(trustResultName(evaluation.result)) + ": " +
                             quoted(certificates[0]) + " is trusted";
    if (!evaluation.chain.empty()) {
      evaluation.description += " through " + quoted(evaluation.chain.back());
    }
    return evaluation;
  }
  // Depth 0 is the tested certificate and 1 its issuer. An expired issuer under the S/MIME policy
  // reads "recoverable trust failure: certificate has expired at depth 1 for '...' (S/MIME
  // policy)".
  evaluation.verifyError = X509_STORE_CTX_get_error(context.get());
  evaluation.result = classify(evaluation.verifyError);
  evaluation.description = std::string(trustResultName(evaluation.result)) + ": " +
                           X509_verify_cert_error_string(evaluation.verifyError) + " at depth " +
                           std::to_string(X509_STORE_CTX_get_error_depth(context.get()));
  // Borrowed from the context and possibly null, in which case the description names no
  // certificate.
  if (X509* current = X509_STORE_CTX_get_current_cert(context.get())) {
    if (auto certificate = certificateFromX509(current)) {
      evaluation.description += " for " + quoted(*certificate);
    }
  }
  if (policy == TrustPolicy::SMime) evaluation.description += " (S/MIME policy)";
  return evaluation;
}

Expected<std::shared_ptr<const TrustEvaluator>, CmsError> sharedTrustEvaluator() {
  using Key = std::tuple<std::string, uid_t, std::int64_t, std::int64_t>;
  static std::mutex mutex;
  static std::shared_ptr<const TrustEvaluator> cached;
  static Key cachedKey;
  const TrustConfiguration configuration = TrustConfiguration::standard();
  // The folder times are taken before the folders are read. If a file is added during the build,
  // the stored key holds the older time, so the next call sees a difference and builds again.
  Key key{fileSystemRoot(), ProcessContext::process().caller().effectiveUid,
          modificationTime(configuration.anchorFolder),
          modificationTime(configuration.userTrustFolder)};
  // Held through the build, so threads arriving together wait for one evaluator instead of each
  // making their own.
  std::lock_guard lock(mutex);
  if (cached && key == cachedKey) return cached;
  auto made = TrustEvaluator::create(configuration);
  // A failed build leaves the cached evaluator and its key as they were, so the next call with the
  // new key tries again.
  if (!made) return Unexpected(std::move(made).error());
  // Callers still holding the previous evaluator keep it alive through their shared pointers.
  cached = *made;
  cachedKey = std::move(key);
  return cached;
}

}  // namespace qb::platform::cms
