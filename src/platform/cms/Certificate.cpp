/*
 * Turns DER bytes or an OpenSSL X509 into shared certificate states, and reads addresses and names
 * out of them. Parsing from DER first asks a locked, process-wide table of recent states, and adds
 * a new state only once it has passed the checks; certificates made from an X509 bypass that
 * table. Each state holds both the encoded bytes and the parsed form, and the bytes also serve as
 * table key and as the measure of equality. The rest are helpers that turn OpenSSL's error queue
 * into messages, wrap memory for reading and name statuses.
 */
#include "platform/cms/Certificate.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/cms/OpenSsl.h"

namespace qb::platform::cms {
namespace {

// Text from a certificate that we hand on as an e-mail address: printable ASCII only, so a name
// with an embedded NUL cannot pass for a shorter one and nothing odd reaches a log line.
std::optional<std::string> plainText(const ASN1_STRING* value) {
  if (value == nullptr) return std::nullopt;
  const unsigned char* data = ASN1_STRING_get0_data(value);
  const int length = ASN1_STRING_length(value);
  if (data == nullptr || length <= 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  // The space itself (0x20) is refused as well. Bytes from 0x80 up fail whether char is signed or
  // not: they are either negative or above 0x7f.
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (!printable) return std::nullopt;
  return text;
}

// Keeps the order of first appearance; the comparison is exact, so addresses differing only in
// case both stay.
void addOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Certificates parsed lately, by their DER bytes. Parsing one costs more than checking a
// signature with it, and the same few certificates come back all the time (a profile's signer
// checked once for its chain and once for its summary, the next profile from the same signer), so
// a small process-wide table of immutable parsed forms saves most of the work.
class ParsedCertificates {
 public:
  // Returns a shared pointer, so a state stays usable after eviction. A hit does not renew the
  // entry: the oldest added goes first, not the least used.
  std::shared_ptr<const Certificate::State> find(std::string_view der) {
    std::lock_guard lock(mutex_);
    auto it = byDer_.find(der);
    return it == byDer_.end() ? nullptr : it->second;
  }
  void add(const std::shared_ptr<const Certificate::State>& state) {
    std::lock_guard lock(mutex_);
    // The key must view the state's own copy of the DER, not the caller's input, which may be gone
    // after the call.
    const std::string_view key(reinterpret_cast<const char*>(state->der.data()), state->der.size());
    // Two threads may parse the same bytes at once; the first state stays and the later caller
    // just keeps its own. Queueing the duplicate would let its eviction remove an entry it does
    // not own.
    if (!byDer_.emplace(key, state).second) return;
    order_.push_back(state);
    // The 129th certificate pushes out the first.
    if (order_.size() > kCapacity) {
      const auto& oldest = order_.front();
      // Erase before pop: the map key views bytes that the queue's entry keeps alive.
      byDer_.erase(std::string_view(reinterpret_cast<const char*>(oldest->der.data()),
                                    oldest->der.size()));
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kCapacity = 128;
  std::mutex mutex_;
  // The keys view the DER bytes of the states that `order_` keeps alive.
  std::unordered_map<std::string_view, std::shared_ptr<const Certificate::State>> byDer_;
  std::deque<std::shared_ptr<const Certificate::State>> order_;
};

ParsedCertificates& parsedCertificates() {
  static auto* table = new ParsedCertificates();  // never destroyed: used until exit
  return *table;
}

}  // namespace

Expected<Certificate, CmsError> Certificate::fromDer(std::span<const std::uint8_t> der) {
  ErrorQueueScope queue;
  if (der.empty()) return Unexpected(CmsError{CmsStatus::BadCertificate, "empty certificate data"});
  if (der.size() > kMaxCertificateBytes) {
    return Unexpected(
        CmsError{CmsStatus::BadCertificate, "certificate data of " + std::to_string(der.size()) +
                                                " bytes is larger than the limit of " +
                                                std::to_string(kMaxCertificateBytes)});
  }
  const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
  // A hit needs the very same bytes, and stored states have already passed the checks below, so
  // they are not repeated.
  if (auto known = parsedCertificates().find(key)) return Certificate(std::move(known));
  const unsigned char* cursor = der.data();
  // d2i_X509 moves cursor past what it parsed, which is how trailing bytes are noticed below.
  UniqueX509 x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!x509) return Unexpected(openSslError(CmsStatus::BadCertificate, "not a certificate"));
  if (cursor != der.data() + der.size()) {
    return Unexpected(
        CmsError{CmsStatus::BadCertificate, "bytes after the end of the certificate"});
  }
  auto state = std::make_shared<State>();
  state->der.assign(der.begin(), der.end());
  state->x509 = std::move(x509);
  parsedCertificates().add(state);
  return Certificate(std::move(state));
}

const std::vector<std::uint8_t>& Certificate::der() const { return state_->der; }

// Subject addresses come first, then those of the subject alternative name, without repeats.
// Values that plainText refuses are left out without an error.
std::vector<std::string> Certificate::emailAddresses() const {
  std::vector<std::string> addresses;
  X509* x509 = x509Of(*this);
  const X509_NAME* subject = X509_get_subject_name(x509);
  // The search resumes after index i, so it starts from -1 and ends at the first negative result.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, i)) >= 0;) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (auto text = plainText(X509_NAME_ENTRY_get_data(entry))) addOnce(addresses, *text);
  }
  // Returns a newly decoded list that must be freed here, or null when the extension is absent or
  // cannot be decoded.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_EMAIL) continue;
      if (auto text = plainText(name->d.rfc822Name)) addOnce(addresses, *text);
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();  // a malformed extension only means "no addresses from it"
  return addresses;
}

std::optional<std::string> Certificate::commonName() const {
  const X509_NAME* subject = X509_get_subject_name(x509Of(*this));
  int last = -1;
  // Keeps the last match, so a subject with two common names yields the second.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the certificate uses and allocates the result. Unlike the
  // addresses, the name is not filtered: the explicit length keeps even an embedded NUL, so
  // callers must not expect plain text.
  const int length =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  if (length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::string Certificate::subjectLine() const {
  UniqueBio out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  // RFC 2253 form with control characters escaped; UTF-8 stays readable.
  const unsigned long flags =
      (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_DUMP_UNKNOWN_FIELDS;
  X509_NAME_print_ex(out.get(), X509_get_subject_name(x509Of(*this)), 0, flags);
  char* data = nullptr;
  // data points into the BIO's own memory, so it has to be copied before out is released.
  const long length = BIO_get_mem_data(out.get(), &data);
  ERR_clear_error();
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Equal certificates can have separate states, for instance after an eviction or through
// certificateFromX509, so different pointers still need the byte comparison.
bool operator==(const Certificate& a, const Certificate& b) {
  return a.state_ == b.state_ || a.state_->der == b.state_->der;
}

// The caller keeps its own reference to x509.
Expected<Certificate, CmsError> certificateFromX509(X509* x509) {
  unsigned char* encoded = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int length = i2d_X509(x509, &encoded);
  if (length <= 0)
    return Unexpected(openSslError(CmsStatus::BadCertificate, "certificate cannot be encoded"));
  auto state = std::make_shared<Certificate::State>();
  state->der.assign(encoded, encoded + length);
  OPENSSL_free(encoded);
  // The state releases one reference when it goes, so it must take one of its own first.
  X509_up_ref(x509);
  state->x509.reset(x509);
  return Certificate(std::move(state));
}

// Empties the calling thread's error queue, oldest entry first, so nothing is left to be blamed on
// a later call. Two entries read as "first; second", each with its extra data in brackets if it
// has any.
std::string drainOpenSslErrors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long code;
       (code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    if (!text.empty()) text += "; ";
    text += reason;
    // The extra data is text only when ERR_TXT_STRING is set.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text;
}

// Call it right after the failing OpenSSL call, since it reports whatever is queued. With an empty
// queue the message stays as given, without a colon.
CmsError openSslError(CmsStatus status, std::string_view message) {
  CmsError error{status, std::string(message)};
  const std::string reasons = drainOpenSslErrors();
  if (!reasons.empty()) error.message += ": " + reasons;
  return error;
}

// The BIO reads the caller's bytes in place, so they must outlive it. Its length is an int, so
// larger input gives null.
UniqueBio memoryBio(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return UniqueBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string_view statusName(CmsStatus status) {
  switch (status) {
    case CmsStatus::InputTooLarge:
      return "input too large";
    case CmsStatus::Malformed:
      return "malformed";
    case CmsStatus::UnsupportedContent:
      return "unsupported content";
    case CmsStatus::DetachedContent:
      return "detached content";
    case CmsStatus::TooManyCertificates:
      return "too many certificates";
    case CmsStatus::TooManySigners:
      return "too many signers";
    case CmsStatus::TooManyRecipients:
      return "too many recipients";
    case CmsStatus::NotEnveloped:
      return "not enveloped";
    case CmsStatus::NoRecipientIdentity:
      return "no recipient identity";
    case CmsStatus::DecryptFailed:
      return "decrypt failed";
    case CmsStatus::BadCertificate:
      return "bad certificate";
    case CmsStatus::IdentityUnreadable:
      return "identity unreadable";
    case CmsStatus::TrustSetupFailed:
      return "trust setup failed";
    case CmsStatus::EmptyChain:
      return "empty chain";
    case CmsStatus::EncryptFailed:
      return "encrypt failed";
  }
  // Reached only by a value that matches none of the cases.
  return "unknown";
}

}  // namespace qb::platform::cms
