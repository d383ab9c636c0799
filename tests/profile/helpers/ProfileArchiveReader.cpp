// Reads a profile archive in a process of its own, as a plug-in service would, and reports what
// it found as a binary property list on standard output:
//
//   quorbis_profile_archive_reader ROOT ARCHIVE
//
// ROOT is the file-system root to run under; ARCHIVE the file holding the archive bytes. The
// report holds the archiver dictionary of the profile read, taken before anything is asked of it,
// and then its verification state and signer name. Exit status 0 with a report, 1 without one.
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/base/FileSystemRoot.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT ARCHIVE\n", argv[0]);
    return 2;
  }
  qb::platform::setFileSystemRoot(argv[1]);
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  auto profile = QBProfile::profileFromArchivedData(bytes);
  if (profile == nullptr) {
    return 1;
  }
  qb::plist::Dictionary report;
  report.set("archiver", profile->dictionaryForArchiver());
  report.set("calculatedOnArrival", profile->verificationStateCalculated());
  report.set("cachedSigner", profile->cachedSignerName().value_or(""));
  report.set("hasAuthorization", profile->authorizationRef() != nullptr);
  report.set("state", profile->verificationState());
  report.set("signer", profile->signerName());
  auto out = qb::plist::writeBinary(qb::plist::Value(std::move(report)));
  if (!out) {
    return 1;
  }
  std::fwrite(out.value().data(), 1, out.value().size(), stdout);
  return 0;
}
