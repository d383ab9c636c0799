// quorbis-profiles show and validate as built: a sandbox root with a trusted CA, documents made
// at test time (plain, signed, encrypted, broken), the JSON form, the verdicts and exit statuses.
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "support/MessageBundles.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::TempDir;
using qb::testing::TestIdentity;
using qb::testing::TestPki;

using Outcome = qb::testing::ProgramOutcome;

// Runs the built program once to its end and hands back its exit status, standard output and
// standard error. The entries of extraEnv are "NAME=value" strings, as in the QUORBIS_ROOT cases
// below.
Outcome profiles(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
  return qb::testing::runProgram(QUORBIS_PROFILES, std::move(args), {extraEnv, {}, {}});
}

// Copies byte for byte through the iterator pair, so zero bytes inside signed messages and binary
// property lists survive. A conversion by way of a C string would stop at the first of them.
std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The body is pasted in as it is, with no escaping, so callers pass finished markup: any & or < in
// a value must already be an entity.
std::string xmlDocument(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// Some gaps are deliberate test data. There is no description, and the second payload has neither
// identifier nor display name, so the output must show them as absent. The quotes in the display
// name have to be escaped in the JSON. The signed tests wrap this same text, so a change here also
// reaches them.
const std::string kPlainProfile = xmlDocument(R"(<dict>
  <key>PayloadIdentifier</key><string>com.example.office</string>
  <key>PayloadUUID</key><string>7D6F3A52-1C4B-4E8A-9F21-3B5C7D9E1F20</string>
  <key>PayloadDisplayName</key><string>Office "Wi-Fi"</string>
  <key>PayloadOrganization</key><string>Example Ltd</string>
  <key>PayloadType</key><string>Configuration</string>
  <key>PayloadVersion</key><integer>3</integer>
  <key>PayloadRemovalDisallowed</key><true/>
  <key>PayloadScope</key><string>System</string>
  <key>PayloadExpirationDate</key><date>2040-05-01T12:00:00Z</date>
  <key>RemovalDate</key><date>2041-01-01T00:00:00Z</date>
  <key>PayloadContent</key>
  <array>
    <dict>
      <key>PayloadType</key><string>com.example.settings</string>
      <key>PayloadIdentifier</key><string>com.example.office.settings</string>
      <key>PayloadUUID</key><string>0A1B2C3D-0000-4000-8000-000000000001</string>
      <key>PayloadDisplayName</key><string>Settings</string>
    </dict>
    <dict>
      <key>PayloadType</key><string>com.example.other</string>
      <key>PayloadUUID</key><string>0A1B2C3D-0000-4000-8000-000000000002</string>
    </dict>
  </array>
</dict>)");

// Compared for equality with the whole output, so member order, spacing and the final newline are
// all fixed by it. Absent text and dates come out as null, but signerName of an unsigned profile
// is an empty string. The verification state of an unsigned profile is 0.
const std::string kPlainJson =
    R"({"ok": true, "profile": {"identifier": "com.example.office", )"
    R"("uuid": "7D6F3A52-1C4B-4E8A-9F21-3B5C7D9E1F20", "displayName": "Office \"Wi-Fi\"", )"
    R"("organization": "Example Ltd", "description": null, "type": "Configuration", )"
    R"("version": 3, "removalDisallowed": true, "scope": "System", )"
    R"("expirationDate": "2040-05-01T12:00:00Z", "removalDate": "2041-01-01T00:00:00Z", )"
    R"("durationUntilRemoval": null, "payloads": [{"type": "com.example.settings", )"
    R"("identifier": "com.example.office.settings", )"
    R"("uuid": "0A1B2C3D-0000-4000-8000-000000000001", "displayName": "Settings"}, )"
    R"({"type": "com.example.other", "identifier": null, )"
    R"("uuid": "0A1B2C3D-0000-4000-8000-000000000002", "displayName": null}], )"
    R"("encrypted": false, "signed": false, "verificationState": 0, )"
    R"("indexOfFailedSigner": null, "signerName": "", "certificates": 0}})"
    "\n";

// The payload array that travels encrypted.
const std::string kSecretPayloads = xmlDocument(R"(<array><dict>
  <key>PayloadType</key><string>com.example.secret</string>
  <key>PayloadIdentifier</key><string>com.example.office.secret</string>
  <key>PayloadUUID</key><string>0A1B2C3D-0000-4000-8000-0000000000FF</string>
</dict></array>)");

// Builds a profile whose outer dictionary stays readable while its payload array is present only
// inside the envelope. The identifier, UUID and type are given in clear because a document without
// a PayloadUUID fails validation with -103, which would hide the decryption result the callers
// look for.
std::string encryptedProfile(const std::vector<std::uint8_t>& envelope) {
  plist::Dictionary document{
      {"PayloadIdentifier", "com.example.sealed"},
      {"PayloadUUID", "11111111-2222-4333-8444-555555555555"},
      {"PayloadType", "Configuration"},
      {"EncryptedPayloadContent", plist::Data(envelope)},
  };
  return bytesText(plist::writeXml(plist::Value(std::move(document))).value());
}

// A sandbox root: the test CA as the only anchor, and the message bundles so errors read as
// users see them.
class ProfilesShow : public ::testing::Test {
 protected:
  // Runs before each test, so every one starts with the test CA's certificate as an anchor and no
  // identity. Tests that decrypt must call installIdentity themselves.
  void SetUp() override {
    fs::create_directories(root_ / "etc/quorbis/anchors");
    qb::testing::writeFile(root_ / "etc/quorbis/anchors/test-root.pem",
                           pki().root().certificatePem);
    qb::testing::installMessageBundles(root_.path());
  }

  // One shared PKI serves all the tests. They keep pointers to its identities in signer lists and
  // case tables, so it is passed on by reference and not copied.
  static const TestPki& pki() { return TestPki::shared(); }

  // Documents go to a folder apart from the sandbox root, so the program finds them only through
  // --path. The returned string is also what validate prints in front of its verdict, so tests
  // build the expected line from it. Writing the same name again replaces the earlier document.
  std::string write(std::string_view name, std::string_view contents) {
    const fs::path path = files_ / name;
    qb::testing::writeFile(path, contents);
    return path.string();
  }
  // Signs kPlainProfile and writes the result. The intermediate certificate travels in the
  // message, since the sandbox root holds just the root certificate and the chain from a leaf
  // could not be completed otherwise. It also counts in the output: one signer gives 2
  // certificates, two signers give 3.
  std::string signedBy(std::string_view name, const std::vector<const TestIdentity*>& signers) {
    qb::testing::SignOptions options;
    options.extraCertificates = {&pki().intermediate()};
    const std::vector<std::uint8_t> content(kPlainProfile.begin(), kPlainProfile.end());
    return write(name, bytesText(pki().sign(content, signers, options)));
  }
  // Puts certificate and private key together in one PEM file under the sandbox root. The file
  // name is fixed, so a second call replaces the first identity, and a test can try the same key
  // under different modes.
  void installIdentity(const TestIdentity& identity, fs::perms mode) {
    const fs::path folder = root_ / "etc/quorbis/identities";
    fs::create_directories(folder);
    const fs::path file = folder / "device.pem";
    qb::testing::writeFile(file, identity.certificatePem + identity.keyPem);
    // Set after writing, and as an exact replacement of the mode, so the umask of the test run has
    // no influence on what the program sees.
    fs::permissions(file, mode);
  }

  // With --json a failure is reported on standard output as well, so callers read out for both
  // results and use err just to explain an unexpected status.
  Outcome showJson(const std::string& path) {
    return profiles({"show", "--json", "--root", root_.path().string(), "--path", path});
  }
  // The answer is a single line, the path as given followed by ": " and the verdict, for valid and
  // invalid documents alike.
  Outcome validate(const std::string& path) {
    return profiles({"validate", "--root", root_.path().string(), "--path", path});
  }

  // Googletest builds a new fixture object for each test, so anchors, identities and documents
  // from one test are not seen by the next.
  TempDir root_;
  TempDir files_;
};

TEST_F(ProfilesShow, PlainProfileInEveryForm) {
  const std::string path = write("plain.qbprofile", kPlainProfile);

  // The same file goes through the JSON form, the verdict and the readable listing, so the three
  // must agree about one document.
  const Outcome json = showJson(path);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, kPlainJson);

  const Outcome verdict = validate(path);
  EXPECT_EQ(verdict.status, 0);
  EXPECT_EQ(verdict.out, path + ": valid (unsigned)\n");

  const Outcome shown = profiles({"show", "--root", root_.path().string(), "--path", path});
  EXPECT_EQ(shown.status, 0);
  // Only chosen lines are looked for, but each with its exact column spacing. Payloads are
  // numbered from 0, so [1] is the second one. It has no name or identifier, and its line ends
  // right after the type.
  for (const char* line :
       {"  Identifier:             com.example.office\n",
        "  Display name:           Office \"Wi-Fi\"\n", "  Removal disallowed:     yes\n",
        "  Expiration date:        2040-05-01T12:00:00Z\n",
        "  Verification:           0, not signed\n", "  Payloads:               2\n",
        "    [1] com.example.other\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "in:\n" << shown.out;
  }
}

// The signed cases: which state, failing index, signer name and certificate count each gives.
TEST_F(ProfilesShow, SignedProfilesReportTrustAndSigner) {
  const TestPki& p = pki();
  // The first three fragments run through to the closing brace of the signature part, so they fix
  // its last members as well. The last case checks the name alone.
  struct Case {
    const char* name;
    std::vector<const TestIdentity*> signers;
    const char* json;     // the signature part of the JSON, in order
    const char* verdict;  // after "<file>: "
  } cases[] = {
      {"trusted chain",
       {&p.leaf()},
       R"("signed": true, "verificationState": 1, "indexOfFailedSigner": null, )"
       R"("signerName": "Profile Signer", "certificates": 2})",
       "valid (signed, trusted: Profile Signer)"},
      {"untrusted signer",
       {&p.untrusted()},
       R"("signed": true, "verificationState": 2, "indexOfFailedSigner": 0, )"
       R"("signerName": "Untrusted Signer", "certificates": 2})",
       "valid (signed, not trusted: Untrusted Signer)"},
      {"S/MIME signer is named by its address",
       {&p.smimeLeaf()},
       R"("signed": true, "verificationState": 1, "indexOfFailedSigner": null, )"
       R"("signerName": "signer@example.org", "certificates": 2})",
       "valid (signed, trusted: signer@example.org)"},
      {"an address without S/MIME use is not the name",
       {&p.tlsLeaf()},
       R"("signerName": "tls.example.org")",
       "valid (signed, trusted: tls.example.org)"},
  };
  // Each round overwrites the same file. An untrusted signer still gives status 0 and the word
  // "valid": trust is reported beside validity and does not decide it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = signedBy("signed.qbprofile", c.signers);
    const Outcome json = showJson(path);
    EXPECT_EQ(json.status, 0) << json.err;
    // rfind with position 0 can match only at the very start, so this tests for a prefix: the
    // content inside the signature was unwrapped and read as the plain profile.
    EXPECT_EQ(json.out.rfind(R"({"ok": true, "profile": {"identifier": "com.example.office")", 0),
              0u)
        << json.out;
    EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("encrypted": false)"), std::string::npos) << json.out;

    const Outcome verdict = validate(path);
    EXPECT_EQ(verdict.status, 0);
    EXPECT_EQ(verdict.out, path + ": " + c.verdict + "\n");
  }
}

// The records follow the message's certificate set, whose order DER fixes by the encodings: the
// readable listing says which record is which, and the JSON must agree with it.
TEST_F(ProfilesShow, SecondSignerUntrustedIsTheFailingRecord) {
  // Both signers sign the same content, but only the leaf chains to the installed anchor. One
  // untrusted signer is enough to make the whole message untrusted.
  const std::string path = signedBy("two.qbprofile", {&pki().leaf(), &pki().untrusted()});
  const Outcome shown = profiles({"show", "--root", root_.path().string(), "--path", path});
  ASSERT_EQ(shown.status, 0);
  std::vector<std::string> records;
  // Collects the numbered lines of the listing. For "    [0] Name" the match starts at the spaces,
  // so the number begins at offset 5 and the text two characters after the closing bracket.
  // Continuing from the end of the line keeps brackets inside a name from being taken for a new
  // record.
  for (std::size_t at = 0; (at = shown.out.find("    [", at)) != std::string::npos;) {
    const std::size_t close = shown.out.find("] ", at);
    const std::size_t end = shown.out.find('\n', at);
    // Record numbers must run 0, 1, 2 without a gap. Once three certificates are stored, the next
    // number expected is 3, so the payload list's [0] ends the loop.
    if (std::stoul(shown.out.substr(at + 5, close - at - 5)) != records.size()) break;
    records.push_back(shown.out.substr(close + 2, end - close - 2));
    at = end;
  }
  // Three certificates, then the payloads' listing starts again at [0].
  ASSERT_GE(records.size(), 3u) << shown.out;
  records.resize(3);
  // An absent record gives 3, the size of the trimmed list, which is why each "less than 3" check
  // below means that the record was found.
  const auto index = [&](const std::string& record) {
    return std::find(records.begin(), records.end(), record) - records.begin();
  };
  const auto good = index("Profile Signer (signer)");
  const auto bad = index("Untrusted Signer (signer)");
  ASSERT_LT(good, 3) << shown.out;
  ASSERT_LT(bad, 3) << shown.out;
  EXPECT_LT(index("Quorbis Test Intermediate"), 3) << shown.out;

  // The failing index is the untrusted signer's place among all certificate records, while
  // signerName is whichever signer comes first there. If the order were intermediate, untrusted,
  // leaf, then bad is 1 and good is 2, and the JSON must give index 1 and "Untrusted Signer".
  const Outcome json = showJson(path);
  EXPECT_NE(json.out.find(R"("signed": true, "verificationState": 2, "indexOfFailedSigner": )" +
                          std::to_string(bad) + R"(, "signerName": ")" +
                          (good < bad ? "Profile Signer" : "Untrusted Signer") +
                          R"(", "certificates": 3})"),
            std::string::npos)
      << json.out;
  // Unlike signerName in the JSON, the verdict names the signer that failed, whatever the order of
  // the records.
  EXPECT_EQ(validate(path).out, path + ": valid (signed, not trusted: Untrusted Signer)\n");
}

// Every document that fails: the error's domain, code and message, and exit status 1.
TEST_F(ProfilesShow, FailedDocumentsReportTheLibraryError) {
  const std::vector<std::uint8_t> content(kPlainProfile.begin(), kPlainProfile.end());
  std::vector<std::uint8_t> tampered = pki().sign(content, {&pki().leaf()});
  // XOR with a non-zero value is certain to change the byte, and the length stays the same, so the
  // message can still be parsed and the failure comes from checking the signature.
  tampered[tampered.size() - 8] ^= 0x5a;  // inside the signature value

  // The path is a function so that each document is made only when its case runs, and so that the
  // missing file can be a path nobody writes. The notes.bin case passes its length explicitly: its
  // text begins with a zero byte, and without the 3 it would be an empty file, which gives -100
  // and not the property list error.
  struct Case {
    const char* name;
    std::function<std::string()> path;
    const char* error;  // the "error" member
    const char* verdictTail;
  } cases[] = {
      {"fails validation (no PayloadUUID)",
       [&] {
         // Identifier and type are there, so the missing PayloadUUID is the one thing that differs
         // from what the other documents carry.
         return write("invalid.plist", xmlDocument("<dict><key>PayloadIdentifier</key><string>a"
                                                   "</string><key>PayloadType</key><string>"
                                                   "Configuration</string></dict>"));
       },
       R"({"domain": "QBProfile", "code": -103, )"
       R"("message": "The profile data is damaged or incomplete."})",
       "invalid: QBProfile -103: The profile data is damaged or incomplete."},
      {"not a dictionary", [&] { return write("array.plist", xmlDocument("<array/>")); },
       R"({"domain": "QBProfile", "code": -100, "message": "The profile format is not supported."})",
       "invalid: QBProfile -100: The profile format is not supported."},
      {"empty file", [&] { return write("empty.plist", ""); },
       R"({"domain": "QBProfile", "code": -100, "message": "The profile format is not supported."})",
       "invalid: QBProfile -100: The profile format is not supported."},
      {"unreadable file", [&] { return (files_ / "missing.plist").string(); },
       R"({"domain": "QBProfile", "code": -100, "message": "The profile format is not supported.", )"
       R"("reason": "cannot read: No such file or directory"})",
       "invalid: QBProfile -100: The profile format is not supported. (cannot read: No such file "
       "or directory)"},
      {"not a property list (whatever the name)",
       [&] { return write("notes.bin", std::string_view("\0\1\2", 3)); },
       R"({"domain": "QBPropertyListErrorDomain", "code": 1, )"
       R"("message": "The data is not a readable property list: not a property list"})",
       "invalid: QBPropertyListErrorDomain 1: The data is not a readable property list: not a "
       "property list"},
      {"tampered signature", [&] { return write("tampered.qbprofile", bytesText(tampered)); },
       R"({"domain": "QBProfile", "code": -101, "message": "The profile’s signature is not valid."})",
       "invalid: QBProfile -101: The profile’s signature is not valid."},
      {"encrypted without the recipient's key",
       [&] {
         // No identity has been installed in this test's root, so nothing there can open the
         // envelope. The outer dictionary is complete, which lets the program get as far as
         // decryption and report -104.
         const std::vector<std::uint8_t> payloads(kSecretPayloads.begin(), kSecretPayloads.end());
         return write("sealed.qbprofile",
                      encryptedProfile(pki().envelope(payloads, {&pki().rsaRecipient()})));
       },
       R"({"domain": "QBProfile", "code": -104, )"
       R"("message": "The encrypted content of the profile could not be decrypted."})",
       "invalid: QBProfile -104: The encrypted content of the profile could not be decrypted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path();
    const Outcome json = showJson(path);
    EXPECT_EQ(json.status, 1);
    // The whole output is compared, so a failed document must not print a partial profile before
    // the error.
    EXPECT_EQ(json.out, std::string(R"({"ok": false, "error": )") + c.error + "}\n");

    const Outcome verdict = validate(path);
    EXPECT_EQ(verdict.status, 1);
    EXPECT_EQ(verdict.out, path + ": " + c.verdictTail + "\n");

    // The readable form says the same on standard error.
    const Outcome shown = profiles({"show", "--root", root_.path().string(), "--path", path});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "");
    // Standard output stayed empty, so a script reading it never mistakes an error for a listing.
    // The line on standard error is the very one validate prints on its standard output.
    EXPECT_EQ(shown.err, verdict.out);
  }
}

TEST_F(ProfilesShow, EncryptedPayloadsNeedAPrivateIdentity) {
  const std::vector<std::uint8_t> payloads(kSecretPayloads.begin(), kSecretPayloads.end());
  // Sealed once and then used twice, as a bare file and as the content of a signed message, so the
  // two paths differ only in the signature around it.
  const std::string sealed = encryptedProfile(pki().envelope(payloads, {&pki().rsaRecipient()}));
  const std::vector<std::uint8_t> sealedBytes(sealed.begin(), sealed.end());
  const std::string plainPath = write("sealed.qbprofile", sealed);
  qb::testing::SignOptions options;
  options.extraCertificates = {&pki().intermediate()};
  const std::string signedPath = write(
      "sealed-signed.qbprofile", bytesText(pki().sign(sealedBytes, {&pki().leaf()}, options)));

  // A key file anyone may read is not used.
  installIdentity(pki().rsaRecipient(), fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  // The key is the right one here, so the failure comes from the file's mode. The next step
  // installs the same identity with access for the owner alone, and the same document then opens.
  EXPECT_EQ(validate(plainPath).status, 1);

  installIdentity(pki().rsaRecipient(), fs::perms::owner_read | fs::perms::owner_write);
  const Outcome json = showJson(plainPath);
  EXPECT_EQ(json.status, 0) << json.out;
  // The decrypted array appears under "payloads" just as a readable one would, so a reader of the
  // JSON needs no second layout for encrypted profiles.
  EXPECT_NE(json.out.find(R"("payloads": [{"type": "com.example.secret", )"
                          R"("identifier": "com.example.office.secret", )"),
            std::string::npos)
      << json.out;
  // The flag tells how the document arrived: it stays true even after the payloads have been
  // decrypted.
  EXPECT_NE(json.out.find(R"("encrypted": true, "signed": false, "verificationState": 0)"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(validate(plainPath).out, plainPath + ": valid (unsigned, encrypted)\n");
  // Signature trust and encryption are reported together, with the encryption note last. The
  // signature covers the sealed document, so the payloads inside are opened after unwrapping it.
  EXPECT_EQ(validate(signedPath).out,
            signedPath + ": valid (signed, trusted: Profile Signer, encrypted)\n");
}

TEST_F(ProfilesShow, RootComesFromTheOptionElseTheEnvironment) {
  const std::string path = signedBy("signed.qbprofile", {&pki().leaf()});
  const std::string trusted = path + ": valid (signed, trusted: Profile Signer)\n";
  // Without a root holding the anchor, the chain is not trusted.
  EXPECT_EQ(profiles({"validate", "--path", path}).out,
            path + ": valid (signed, not trusted: Profile Signer)\n");
  // The same command as before with just the variable added, so the change of verdict can come
  // only from the root it names.
  EXPECT_EQ(profiles({"validate", "--path", path}, {"QUORBIS_ROOT=" + root_.path().string()}).out,
            trusted);
  // The option wins over the environment.
  TempDir empty;
  // The variable points to a folder with no anchors. If it were preferred over --root, the signer
  // would come out as not trusted, so the trusted verdict proves the order.
  EXPECT_EQ(profiles({"validate", "--root", root_.path().string(), "--path", path},
                     {"QUORBIS_ROOT=" + empty.path().string()})
                .out,
            trusted);
}

// Names come from documents and certificates: control characters must not reach the terminal
// raw, and the JSON stays valid.
TEST_F(ProfilesShow, OutsideTextIsMadeSafeToPrint) {
  // The display name holds escape sequences that set a terminal title and clear the screen, then
  // the two-byte UTF-8 form of the control character U+0085, then an ordinary accented letter.
  plist::Dictionary document{
      {"PayloadIdentifier", "com.example.escape"},
      {"PayloadUUID", "u"},
      {"PayloadType", "SystemConfiguration"},
      {"PayloadDisplayName", "evil\x1b]0;owned\x07\x1b[2J \xc2\x85 caf\xc3\xa9"},
  };
  // Written as a binary property list because XML 1.0 does not allow characters such as escape
  // (0x1B) in a document at all.
  const std::string path = write(
      "escape.plist", bytesText(plist::writeBinary(plist::Value(std::move(document))).value()));
  const Outcome shown = profiles({"show", "--path", path});
  EXPECT_NE(shown.out.find("  Display name:           evil\\x1B]0;owned\\x07\\x1B[2J \\u{85} "
                           "caf\xc3\xa9\n"),
            std::string::npos)
      << shown.out;
  const Outcome json = profiles({"show", "--json", "--path", path});
  EXPECT_NE(json.out.find(R"("displayName": "evil\u001b]0;owned\u0007\u001b[2J )"),
            std::string::npos)
      << json.out;
}

TEST(ProfilesCommandLine, UsageErrorsExitTwoAndReadNothing) {
  TempDir dir;
  const std::string file = (dir / "p.plist").string();
  // A profile that would be accepted, so wherever the file is named the refusal must come from the
  // arguments and not from the document.
  qb::testing::writeFile(file, kPlainProfile);
  // Each message is searched for as a part of standard error, so some cases give just the middle
  // of the line. An option repeated with the same value is still refused.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "usage: quorbis-profiles COMMAND"},
      {{"frobnicate"}, "quorbis-profiles: unknown command 'frobnicate'"},
      {{"fde"}, "quorbis-profiles: 'fde' is followed by one of: escrow, status"},
      {{"keychain", "lst"}, "quorbis-profiles: 'keychain' is followed by one of: list"},
      {{"extensions", "check"}, "quorbis-profiles: extensions: check needs an extension identifier"},
      {{"--json"}, "quorbis-profiles: unknown option '--json'"},
      {{"show"}, "quorbis-profiles: show: missing --path FILE"},
      {{"validate", "--json"}, "quorbis-profiles: validate: missing --path FILE"},
      {{"show", "--path"}, "quorbis-profiles: show: option '--path' needs a value"},
      {{"show", "--path", file, "--verbose"}, "quorbis-profiles: show: unknown option '--verbose'"},
      {{"show", "--path", file, "--path", file}, "option '--path' given more than once"},
      {{"show", "--json=yes", "--path", file}, "option '--json' takes no value"},
      {{"show", file}, "quorbis-profiles: show: unexpected argument '" + file + "'"},
      {{"show", "--path", file, "--root", (dir / "nowhere").string()}, "not a folder"},
  };
  for (const auto& c : cases) {
    // Puts the arguments of the failing case into the test report, since these cases have no
    // names.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = profiles(c.args);
    // Status 2 keeps a wrong command line apart from a document that failed, which gives 1.
    // Scripts can rely on the difference.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(ProfilesCommandLine, HelpListsCommandsAndOptions) {
  const Outcome top = profiles({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* command : {"show", "validate", "install", "remove", "list", "status"}) {
    SCOPED_TRACE(command);
    // The two spaces before and the one after make the command match as an entry of the list, not
    // as part of a longer word or of running text.
    EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << top.out;
    const Outcome help = profiles({command, "--help"});
    EXPECT_EQ(help.status, 0);
    // A match at position 0 means the help starts with the usage line of this very command. Asking
    // for help gives status 0 on standard output, while running without a command prints usage on
    // standard error with status 2.
    EXPECT_EQ(help.out.rfind(std::string("usage: quorbis-profiles ") + command + " ", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("--root DIR"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos);
    // Both ways of asking must give the same text, so "help show" and "show --help" cannot drift
    // apart.
    EXPECT_EQ(profiles({"help", command}).out, help.out);
  }
  // Fixes the full usage line for show, including which options are optional. A new option for
  // this command has to be added here too.
  EXPECT_EQ(profiles({"show", "--help"})
                .out.rfind("usage: quorbis-profiles show --path FILE [--json] [--root DIR] "
                           "[--no-plugins]\n",
                           0),
            0u);
}

}  // namespace
}  // namespace qb::profiles
