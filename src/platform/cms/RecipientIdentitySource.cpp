/*
 * Loads recipient identities, a certificate with its private key, from PEM files in a folder.
 * identities() sorts the file names and passes the files one by one through readIdentityFile,
 * which checks and reads the open file, and identityFromPem, which parses both halves and checks
 * that they match. A file that fails becomes a line in the refused list and the scan goes on; a
 * folder that exists but cannot be opened is an error. Nothing is cached, so a later call reads
 * the folder afresh.
 */
#include "platform/cms/RecipientIdentitySource.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/UniqueFd.h"
#include "platform/cms/OpenSsl.h"

namespace qb::platform::cms {
namespace {

// Never prompt: a daemon has no terminal, and an encrypted key file is simply not usable here.
int noPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

// Reads an identity file, or says why it is refused.
Expected<std::string, std::string> readIdentityFile(const std::string& path) {
  // The checks below use this descriptor rather than the path, so what is examined is what gets
  // read. O_CLOEXEC keeps the open key file from passing to a program started by exec.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return Unexpected(path + ": cannot open (" + std::strerror(errno) + ")");
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return Unexpected(path + ": cannot examine (" + std::strerror(errno) + ")");
  }
  // A folder can be opened read-only too, so it is turned away here, before st_size is used as a
  // byte count.
  if (!S_ISREG(info.st_mode)) return Unexpected(path + ": not a regular file");
  // The mode of the file actually opened, so a link cannot point us at a readable copy.
  if ((info.st_mode & S_IROTH) != 0) {
    return Unexpected(path +
                      ": refused, the file is readable by everyone; an identity file must be "
                      "readable by root only (chmod 600)");
  }
  // The bound comes before the allocation: 262144 bytes pass, 262145 are refused.
  if (static_cast<std::size_t>(info.st_size) > kMaxIdentityFileBytes) {
    return Unexpected(path + ": larger than " + std::to_string(kMaxIdentityFileBytes) + " bytes");
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // read may return less than asked, so the loop resumes at done. A result of 0 before the buffer
  // is full means the file shrank after fstat; the resize below then drops the unfilled tail.
  while (done < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(path + ": cannot read (" + std::strerror(errno) + ")");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

// The certificate and the key are read through separate BIOs that both start at the beginning of
// the text, so their order in the file does not matter. Errors are plain lines starting with the
// path, ready for the refused list.
Expected<RecipientIdentity, std::string> identityFromPem(const std::string& path,
                                                         const std::string& pem) {
  ErrorQueueScope queue;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
  UniqueBio certBio = memoryBio(bytes);
  if (!certBio) return Unexpected(path + ": out of memory");
  UniqueX509 x509(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!x509) return Unexpected(path + ": no certificate in the file");
  auto key = PrivateKey::fromPem(pem);
  if (!key) return Unexpected(path + ": " + key.error().message);
  // Without this check a mismatched pair would be selected by its certificate and fail only later,
  // when its key is used.
  if (X509_check_private_key(x509.get(), key->state().key.get()) != 1) {
    return Unexpected(path + ": the private key does not belong to the certificate");
  }
  auto certificate = certificateFromX509(x509.get());
  if (!certificate) return Unexpected(path + ": " + certificate.error().message);
  return RecipientIdentity{std::move(*certificate), std::move(*key), path};
}

}  // namespace

// The BIO reads straight from pem, which has to stay valid only for this call; the parsed key does
// not refer to it.
Expected<PrivateKey, CmsError> PrivateKey::fromPem(std::string_view pem) {
  ErrorQueueScope queue;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
  UniqueBio bio = memoryBio(bytes);
  if (!bio) return Unexpected(CmsError{CmsStatus::IdentityUnreadable, "out of memory"});
  UniquePkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return Unexpected(openSslError(CmsStatus::IdentityUnreadable,
                                   "no usable private key (an encrypted key is not supported)"));
  }
  // The state is filled while still mutable, then handed over as a pointer to const that copies of
  // the PrivateKey share.
  auto state = std::make_shared<State>();
  state->key = std::move(key);
  return PrivateKey(std::move(state));
}

std::string FolderIdentitySource::defaultFolder() { return underRoot("/etc/quorbis/identities"); }

FolderIdentitySource::FolderIdentitySource(std::string folder) : folder_(std::move(folder)) {}

Expected<IdentityList, CmsError> FolderIdentitySource::identities() const {
  IdentityList list;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    // opendir sets ENOENT for a missing folder, which counts as an empty list; other failures are
    // reported.
    if (errno == ENOENT) return list;
    return Unexpected(
        CmsError{CmsStatus::IdentityUnreadable,
                 "cannot read the identity folder " + folder_ + " (" + std::strerror(errno) + ")"});
  }
  // The names are copied because the entry readdir returns may be overwritten by the next call and
  // is gone after closedir.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // ".", "..", and hidden editor files
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // The order is by bytes, not by number: "10.pem" comes before "2.pem".
  std::sort(names.begin(), names.end());  // a stable order, so the same identity is tried first
  for (const auto& name : names) {
    const std::string path = folder_ + "/" + name;
    auto text = readIdentityFile(path);
    if (!text) {
      list.refused.push_back(std::move(text).error());
      continue;
    }
    // The result is tested only after the buffer has been wiped, so the wipe covers refused files
    // as well as accepted ones.
    auto identity = identityFromPem(path, *text);
    // Key material was in this buffer; do not leave it lying in freed memory.
    OPENSSL_cleanse(text->data(), text->size());
    if (!identity) {
      list.refused.push_back(std::move(identity).error());
      continue;
    }
    list.identities.push_back(std::move(*identity));
  }
  return list;
}

}  // namespace qb::platform::cms
