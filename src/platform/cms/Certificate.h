// A certificate as a value: its DER bytes, plus the parsed form the trust and CMS code need.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cms/CmsError.h"

namespace qb::platform::cms {

/// The largest certificate `Certificate::fromDer` accepts. Real ones are a few KiB; the bound keeps
/// a hostile record from making us parse megabytes.
inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;

/// One X.509 certificate. Copies share the parsed form, which is immutable, so a certificate may be
/// used from several threads at once.
class Certificate {
 public:
  /// Parses exactly `der` (no trailing bytes). Fails with `BadCertificate` for bytes that are not
  /// one certificate, and for more than `kMaxCertificateBytes`.
  static Expected<Certificate, CmsError> fromDer(std::span<const std::uint8_t> der);
  /// The first certificate of PEM text, else `bytes` as one DER certificate (a configured
  /// certificate file may be either). Fails with `BadCertificate` when it is neither.
  static Expected<Certificate, CmsError> fromPemOrDer(std::span<const std::uint8_t> bytes);

  /// The encoding as carried (the bytes the certificate was made from).
  const std::vector<std::uint8_t>& der() const;

  /// The e-mail addresses: the subject's emailAddress attributes, then the rfc822Name entries of
  /// the subject alternative names, without repeats. Entries that are not plain text (embedded
  /// NUL, control characters) are left out.
  std::vector<std::string> emailAddresses() const;

  /// The subject's most specific (last) common name as UTF-8, or nothing when it has none.
  std::optional<std::string> commonName() const;

  /// The subject as one line ("CN=Leaf,O=Example"), control characters escaped; for messages.
  std::string subjectLine() const;

  /// Two certificates are equal when their DER bytes are.
  friend bool operator==(const Certificate& a, const Certificate& b);

  /// The parsed form, for the code of this layer.
  struct State;
  const State& state() const { return *state_; }
  explicit Certificate(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace qb::platform::cms
