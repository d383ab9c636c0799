// Decoding and verifying a signed profile of about 100 KiB with a three-certificate chain: our
// layer's whole decode and trust evaluation beside the bare OpenSSL work it contains (CMS
// verification without the chain, then chain verification) on the same bytes. The ratio of the
// two is printed after the run.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <quorbis/profile/QBProfile.h>

#include "platform/base/FileSystemRoot.h"
#include "platform/cms/CmsMessage.h"
#include "platform/cms/Trust.h"
#include "support/TestPki.h"

namespace {

using namespace qb::platform::cms;
using qb::testing::TestPki;

// Signs one generated profile and times its verification three ways: through the decoder and trust
// evaluator, through the profile object, and with OpenSSL calls alone. All three read the same
// message from one shared fixture, which is built on first use. Each benchmark tries its work once
// before timing and is skipped if that fails. The reporter collects the times as the runs finish
// and prints the ratios when all are done.
std::vector<std::uint8_t> profileOfAbout100KiB() {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>PayloadIdentifier</key><string>com.example.bench</string>\n"
      "\t<key>PayloadUUID</key><string>B3E1F7A4-0000-4000-8000-000000000001</string>\n"
      "\t<key>PayloadType</key><string>Configuration</string>\n"
      "\t<key>PayloadContent</key>\n\t<array>\n";
  // Stops at the first entry that brings the text to 102,400 bytes or more, so the document ends
  // slightly above 100 KiB.
  for (int i = 0; text.size() < 100 * 1024; ++i) {
    // Adding i to a twelve-digit number keeps the last UUID group at twelve digits: entry 5 ends
    // in 100000000005.
    text +=
        "\t\t<dict><key>PayloadType</key><string>com.example.setting</string><key>"
        "PayloadUUID</key><string>00000000-0000-0000-0000-" +
        std::to_string(100000000000 + i) + "</string></dict>\n";
  }
  text += "\t</array>\n</dict>\n</plist>\n";
  return {text.begin(), text.end()};
}

// Holds the signed message and the same root certificate in two forms: a folder for the trust
// evaluator and an X509_STORE for OpenSSL.
struct Fixture {
  std::vector<std::uint8_t> message;
  std::filesystem::path anchors;
  std::shared_ptr<const TrustEvaluator> evaluator;
  X509_STORE* store = nullptr;

  Fixture() {
    const auto& pki = TestPki::shared();
    // The intermediate and root travel inside the message, so the chain can be built from the
    // message's own certificates.
    message = pki.sign(profileOfAbout100KiB(), {&pki.leaf()},
                       {.extraCertificates = {&pki.intermediate(), &pki.root()}});
    char pattern[] = "/tmp/qbbench.XXXXXX";
    anchors = ::mkdtemp(pattern);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the evaluator is created from the folder.
    std::ofstream(anchors / "root.pem") << pki.root().certificatePem;
    TrustConfiguration configuration;
    // With the system store off, the evaluator has the one bench root as its anchor, just like the
    // OpenSSL store below.
    configuration.useSystemStore = false;
    configuration.anchorFolder = anchors.string();
    evaluator = *TrustEvaluator::create(configuration);

    store = X509_STORE_new();
    const auto& root = pki.root().der;
    // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a separate
    // cursor.
    const unsigned char* cursor = root.data();
    X509* anchor = d2i_X509(nullptr, &cursor, static_cast<long>(root.size()));
    X509_STORE_add_cert(store, anchor);
    // The store took its own reference when the certificate was added, so this one has to be
    // released.
    X509_free(anchor);
  }
  ~Fixture() {
    X509_STORE_free(store);
    std::filesystem::remove_all(anchors);
  }
};

const Fixture& fixture() {
  // Made on the first call and kept until exit, so key and signing work is not repeated for each
  // benchmark.
  static const Fixture f;
  return f;
}

// What our layer does for one signed document.
bool oursOnce(const Fixture& f) {
  auto message = decodeCmsMessage(f.message);
  // Without the check for signers, a message that has none would skip the loop below and leave
  // trusted at true.
  if (!message || message->signers.empty()) return false;
  bool trusted = true;
  for (const auto& signer : message->signers) {
    if (signer.status != SignerStatus::Valid) return false;
    // The signer's own certificate goes first, since the chain is evaluated for it; the message's
    // certificates follow and may include it again.
    std::vector<Certificate> chain{*signer.certificate};
    chain.insert(chain.end(), message->certificates.begin(), message->certificates.end());
    auto evaluation = f.evaluator->evaluate(chain, TrustPolicy::BasicX509);
    trusted = trusted && evaluation && isTrusted(evaluation->result);
  }
  // The content is known to be at least 102,400 bytes, so this lower bound of 102,200 catches
  // content that came out empty or cut short.
  return trusted && message->content->size() > 100 * 1024 - 200;
}

// The same work with OpenSSL alone.
bool bareOnce(const Fixture& f) {
  const unsigned char* cursor = f.message.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(f.message.size()));
  BIO* out = BIO_new(BIO_s_mem());
  // CMS_NO_SIGNER_CERT_VERIFY leaves out the chain check, which is done explicitly below so that
  // it is not paid for twice. CMS_BINARY keeps the content from being converted as MIME text.
  bool ok = cms != nullptr && CMS_verify(cms, nullptr, f.store, nullptr, out,
                                         CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  if (ok) {
    // The two stacks are owned differently. CMS_get0_signers lends its certificates, so only the
    // stack is freed; CMS_get1_certs hands out references, so those are freed with their stack.
    // The signers are available only after CMS_verify has succeeded.
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    for (int i = 0; ok && i < sk_X509_num(signers); ++i) {
      X509_STORE_CTX* context = X509_STORE_CTX_new();
      // The message's certificates are passed as untrusted helpers for building the chain; trust
      // comes from the store alone.
      X509_STORE_CTX_init(context, f.store, sk_X509_value(signers, i), certificates);
      ok = X509_verify_cert(context) == 1;
      X509_STORE_CTX_free(context);
    }
    sk_X509_pop_free(certificates, X509_free);
    sk_X509_free(signers);
  }
  // Both calls accept null, so this also cleans up after a message that did not parse.
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return ok;
}

void BM_OurDecodeAndVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!oursOnce(f)) state.SkipWithError("our layer did not verify the document");
  for (auto _ : state) benchmark::DoNotOptimize(oursOnce(f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.message.size()));
}

void BM_BareOpenSsl(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!bareOnce(f)) state.SkipWithError("OpenSSL did not verify the document");
  for (auto _ : state) benchmark::DoNotOptimize(bareOnce(f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.message.size()));
}

// The whole of what a caller does: the profile object from the document bytes, then its
// verification state, with the standard trust configuration (system store plus the anchor folder
// of the file-system root).
void BM_ProfileInitWithData(benchmark::State& state) {
  const Fixture& f = fixture();
  char pattern[] = "/tmp/qbbenchroot.XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root / "etc/quorbis/anchors");
  std::ofstream(root / "etc/quorbis/anchors/root.pem") << TestPki::shared().root().certificatePem;
  // The root applies beyond this function, so the old value is put back at the end for the
  // benchmarks that run later.
  const std::string previous = qb::platform::fileSystemRoot();
  qb::platform::setFileSystemRoot(root.string());
  auto once = [&] {
    auto profile = QBProfile::initWithData(f.message);
    return profile != nullptr && profile->verificationState() == 1;
  };
  // A skipped state makes the timed loop run zero times, and the cleanup at the end still happens.
  if (!once()) state.SkipWithError("the profile did not decode as trusted");
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.message.size()));
  qb::platform::setFileSystemRoot(previous);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_OurDecodeAndVerify);
BENCHMARK(BM_ProfileInitWithData);
BENCHMARK(BM_BareOpenSsl);

// Keeps each benchmark's time per iteration so the ratio can be given at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Runs without iterations have no time worth keeping. With repetitions, a later run replaces
      // the earlier one under the same name. The times are in each benchmark's unit, so the three
      // must keep the same unit for the ratios to hold.
      if (run.iterations > 0) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto bare = times_.find("BM_BareOpenSsl");
    // The bare benchmark may have been filtered out on the command line; without its time there is
    // nothing to divide by.
    if (bare == times_.end() || bare->second <= 0) return;
    for (const char* name : {"BM_ProfileInitWithData", "BM_OurDecodeAndVerify"}) {
      const auto ours = times_.find(name);
      if (ours == times_.end()) continue;
      // For example, 1,200,000 ns against 1,000,000 ns prints 1.200.
      std::printf("%s / bare OpenSSL: %.3f%s\n", name, ours->second / bare->second,
                  std::string_view(name) == "BM_ProfileInitWithData" ? " (target: within 1.3)" : "");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the custom reporter has to be passed to the
// run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
