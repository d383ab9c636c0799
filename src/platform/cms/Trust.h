// Certificate trust evaluation: anchors from the system store and the configured folders, user
// trust settings, and the policies the profile code asks for.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/CmsError.h"

namespace qb::platform::cms {

enum class TrustPolicy : std::uint8_t {
  /// Path validation alone: signatures, validity dates, CA constraints.
  BasicX509,
  /// As basic, and the certificates must be usable for signing mail (no address is matched): a
  /// key usage, if present, allows digitalSignature or nonRepudiation; an extended key usage, if
  /// present, includes emailProtection.
  SMime,
};

enum class TrustResult : std::uint8_t {
  Proceed,                  ///< trusted, and the chain holds a certificate the user trusts
  Unspecified,              ///< trusted: chains to an anchor, without a user trust setting
  RecoverableTrustFailure,  ///< not trusted, for a reason a setting could change (unknown
                            ///< anchor, expired, wrong usage...)
  Deny,                     ///< a certificate of the chain is explicitly distrusted
  FatalTrustFailure,        ///< not trusted, for a reason nothing changes (bad signature...)
};

std::string_view trustResultName(TrustResult result);

/// True for the two results that mean "trusted".
inline bool isTrusted(TrustResult result) {
  return result == TrustResult::Proceed || result == TrustResult::Unspecified;
}

struct TrustEvaluation {
  TrustResult result = TrustResult::FatalTrustFailure;
  /// One printable line: the verdict and, on failure, the reason and the certificate it concerns.
  std::string description;
  int verifyError = 0;  ///< the X.509 verification error code, 0 when trusted
  /// The chain as built, from the certificate under test to its anchor (partial on failure).
  std::vector<Certificate> chain;
};

/// The longest chain accepted: at most this many certificates between the certificate under test
/// and its anchor.
inline constexpr std::size_t kMaxChainDepth = 10;
/// The most certificates one evaluation takes (the one under test and the intermediates offered).
inline constexpr std::size_t kMaxEvaluationCertificates = 64;

struct TrustConfiguration {
  /// OpenSSL's default certificate file and folder. Tests turn it off so the machine's CAs do not
  /// decide anything.
  bool useSystemStore = true;
  /// PEM or DER certificates, each a trust anchor. Empty for none.
  std::string anchorFolder;
  /// Certificates the user trusts explicitly: a chain through one of them evaluates to Proceed.
  /// Empty for none.
  std::string userTrustFolder;
  /// When to evaluate, in seconds since the epoch; now when absent.
  std::optional<std::int64_t> verificationTime;
  std::size_t maxChainDepth = kMaxChainDepth;

  /// The system store, "/etc/quorbis/anchors" and "/etc/quorbis/user-trust/<uid>" (the effective
  /// user), both under the file-system root.
  static TrustConfiguration standard();
  static TrustConfiguration standard(uid_t user);
};

/// A configured set of anchors, built once and then used for any number of evaluations, from any
/// number of threads.
class TrustEvaluator {
 public:
  /// Reads the anchors. A missing folder adds nothing; files that are not certificates are
  /// skipped and listed in `skippedFiles`. Fails only when the store itself cannot be set up.
  static Expected<std::shared_ptr<const TrustEvaluator>, CmsError> create(
      const TrustConfiguration& configuration);

  /// Evaluates `certificates[0]`, with the rest as untrusted intermediates that may or may not be
  /// used. With `anchors`, those replace every configured anchor and user trust setting (a trusted
  /// result is then Unspecified). Fails (rather than giving a result) for an empty list, more than
  /// `kMaxEvaluationCertificates`, or when the evaluation cannot be set up.
  Expected<TrustEvaluation, CmsError> evaluate(
      std::span<const Certificate> certificates, TrustPolicy policy,
      const std::optional<std::vector<Certificate>>& anchors = std::nullopt) const;

  const std::vector<std::string>& skippedFiles() const;
  const TrustConfiguration& configuration() const;

  struct State;
  explicit TrustEvaluator(std::unique_ptr<State> state);
  ~TrustEvaluator();

 private:
  std::unique_ptr<State> state_;
};

/// The evaluator for `TrustConfiguration::standard()`, shared by the process. It is built again
/// when the file-system root or the effective user changes, or a file is added to or removed from
/// one of its folders (their modification times), so long-lived processes see new anchors.
Expected<std::shared_ptr<const TrustEvaluator>, CmsError> sharedTrustEvaluator();

}  // namespace qb::platform::cms
