/*
 * Tests the authorization handles and the policy service behind them. The first group runs the
 * public calls against a scripted backend and looks at statuses, at how long and where a grant
 * holds, and at how often the service was asked. Because root holds every right without a
 * question, tests of the asking path start as root and run their body in an unprivileged child,
 * which reports failures as text. The later tests cover the pieces below: reading pkcheck's
 * result, finding a process start time, building the pkcheck command line and the policy file's
 * action.
 */
#include <quorbis/foundation/Authorization.h>

#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ScopedOverride.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/ScriptedAuthorization.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using qb::platform::PolicyAnswer;
using qb::testing::kUnprivilegedUid;
using qb::testing::runInChild;
using qb::testing::ScriptedAuthorizationBackend;

const std::vector<std::string> kAdmin = {std::string(kQBAuthorizationRightAdmin)};
// Both flags are needed to gain a new right through a dialog. Tests drop one of them to check that
// held rights still count, or that no dialog appears.
constexpr QBAuthorizationFlags kAsk =
    kQBAuthorizationFlagInteractionAllowed | kQBAuthorizationFlagExtendRights;

// A failure message for the child, or empty.
std::string expectStatus(int got, int want, std::string_view what) {
  // Text is used because a gtest failure recorded in a child process stays in that process's
  // memory. The child adds up these messages and the parent compares the sum with an empty string.
  if (got == want) return {};
  std::ostringstream out;
  out << what << ": status " << got << ", expected " << want << "\n";
  return out.str();
}

// Owns one reference and frees it at the end of the scope. Copying is disabled, since two owners
// would free the same handle twice.
class Handle {
 public:
  Handle() { QBAuthorizationCreate(&ref_); }
  // Takes over a reference made elsewhere, such as one rebuilt from an external form; the caller
  // must not free it as well.
  explicit Handle(AuthorizationRef ref) : ref_(ref) {}
  ~Handle() { QBAuthorizationFree(ref_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  AuthorizationRef get() const { return ref_; }

 private:
  AuthorizationRef ref_ = nullptr;
};

TEST(Authorization, TheSuperUserHoldsEveryRightWithoutAskingThePolicyService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScriptedAuthorizationBackend backend;  // would deny
  qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
  Handle handle;
  std::vector<std::string> granted;
  EXPECT_EQ(QBAuthorizationCopyRights(handle.get(), kAdmin, kQBAuthorizationFlagDefaults, &granted),
            kQBAuthorizationStatusSuccess);
  EXPECT_EQ(granted, kAdmin);
  // An unscripted backend denies, so success together with a count of zero shows that root's
  // answer was reached without it.
  EXPECT_EQ(backend.checks(), 0);
}

TEST(Authorization, EveryAnswerOfThePolicyServiceHasItsStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  struct Case {
    PolicyAnswer answer;
    int status;
  };
  // An unavailable service is treated as a refusal, while a failed check is reported as an
  // internal error.
  const Case cases[] = {
      {PolicyAnswer::Granted, kQBAuthorizationStatusSuccess},
      {PolicyAnswer::Denied, kQBAuthorizationStatusDenied},
      {PolicyAnswer::Canceled, kQBAuthorizationStatusCanceled},
      {PolicyAnswer::InteractionRequired, kQBAuthorizationStatusInteractionNotAllowed},
      {PolicyAnswer::Unavailable, kQBAuthorizationStatusDenied},
      {PolicyAnswer::Failed, kQBAuthorizationStatusInternal},
  };
  const std::string failures = runInChild(
      [&] {
        std::string out;
        for (const Case& c : cases) {
          // Backend and handle are new for each case, because a grant kept from the first case
          // would answer the later ones without a check.
          ScriptedAuthorizationBackend backend;
          backend.script({c.answer});
          qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
          Handle handle;
          // A marker value: after a failure the caller's vector must still hold it, and after
          // success it must have been replaced by the granted rights.
          std::vector<std::string> granted = {"untouched"};
          const int status = QBAuthorizationCopyRights(handle.get(), kAdmin, kAsk, &granted);
          out += expectStatus(status, c.status, "answer " + std::to_string(int(c.answer)));
          const auto expected = c.status == 0 ? kAdmin : std::vector<std::string>{"untouched"};
          if (granted != expected) out += "granted rights written on failure\n";
          if (backend.rightsAsked() != kAdmin) out += "the right was not asked for by name\n";
        }
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

TEST(Authorization, CancellationReachesCallersAsMinus128) {
  // Only the cancelled status is translated. Others, including a value that is already -128, pass
  // through unchanged, so translating twice does no harm.
  EXPECT_EQ(QBAuthorizationStatusForCaller(kQBAuthorizationStatusCanceled), -128);
  EXPECT_EQ(QBAuthorizationStatusForCaller(-128), -128);
  EXPECT_EQ(QBAuthorizationStatusForCaller(kQBAuthorizationStatusDenied),
            kQBAuthorizationStatusDenied);
  EXPECT_EQ(QBAuthorizationStatusForCaller(0), 0);
}

TEST(Authorization, AGrantStaysInTheHandleAndItsRebuiltTwinsButNotInAFreshHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string failures = runInChild(
      [] {
        std::string out;
        ScriptedAuthorizationBackend backend;
        // The service grants whatever it is asked, so the number of prompts is what tells a
        // remembered grant from a new one.
        backend.setFallback(PolicyAnswer::Granted);
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        Handle first;
        out += expectStatus(QBAuthorizationCopyRights(first.get(), kAdmin, kAsk), 0, "first ask");
        out += expectStatus(QBAuthorizationCopyRights(first.get(), kAdmin, kAsk), 0, "second ask");
        // Held rights count even without the extend flag.
        out +=
            expectStatus(QBAuthorizationCopyRights(first.get(), kAdmin, 0), 0, "held, no extend");
        if (backend.prompts() != 1) out += "the same handle prompted twice\n";

        QBAuthorizationExternalForm form{};
        out +=
            expectStatus(QBAuthorizationMakeExternalForm(first.get(), &form), 0, "external form");
        AuthorizationRef rebuiltRef = nullptr;
        out += expectStatus(QBAuthorizationCreateFromExternalForm(form, &rebuiltRef), 0, "rebuild");
        // The rebuilt handle shares the grant of the first, so the full ask below must leave the
        // prompt count at 1.
        Handle rebuilt(rebuiltRef);
        out += expectStatus(QBAuthorizationCopyRights(rebuilt.get(), kAdmin, kAsk), 0, "rebuilt");
        if (backend.prompts() != 1) out += "a rebuilt handle prompted again\n";

        Handle fresh;
        // Without the extend flag only rights already held count, and a fresh handle holds none.
        // The refusal comes without asking the service, as the count of checks further down
        // confirms.
        out += expectStatus(QBAuthorizationCopyRights(fresh.get(), kAdmin, 0),
                            kQBAuthorizationStatusDenied, "fresh handle without extend");
        out += expectStatus(QBAuthorizationCopyRights(fresh.get(), kAdmin, kAsk), 0, "fresh ask");
        if (backend.prompts() != 2) out += "a fresh handle did not ask again\n";

        // Without interaction the service is still asked, but must not show a dialog.
        Handle quiet;
        QBAuthorizationCopyRights(quiet.get(), kAdmin, kQBAuthorizationFlagExtendRights);
        // The three checks are the first handle's first ask, the fresh handle's ask with both
        // flags, and this quiet one. Only the first two were allowed to show a dialog, hence two
        // prompts.
        if (backend.checks() != 3 || backend.prompts() != 2) out += "interaction flag ignored\n";
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

TEST(Authorization, AGrantCountsUntilItsLifetimeRunsOutThenIsAskedForAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string failures = runInChild(
      [] {
        std::string out;
        qb::testing::FakeClock clock;
        ScriptedAuthorizationBackend backend;
        backend.setFallback(PolicyAnswer::Granted);
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        Handle handle;
        QBAuthorizationCopyRights(handle.get(), kAdmin, kAsk);
        // One second short of the lifetime the grant still counts. One more second reaches the
        // exact lifetime and the grant is gone, so it holds strictly less than that time, and
        // using it in between did not extend it.
        clock.advance(qb::platform::kDefaultGrantLifetime - std::chrono::seconds(1));
        QBAuthorizationCopyRights(handle.get(), kAdmin, kAsk);
        if (backend.prompts() != 1) out += "a grant still alive was asked for again\n";
        clock.advance(std::chrono::seconds(1));
        QBAuthorizationCopyRights(handle.get(), kAdmin, kAsk);
        if (backend.prompts() != 2) out += "expired grant reused\n";
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

// The child inherits the parent's memory, handles and tokens included: it is exactly the process
// a replayed form could reach. It must still get nothing without asking for itself.
TEST(Authorization, AReplayedExternalFormGainsNothingInAnotherProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string failures = runInChild(
      [] {
        std::string out;
        ScriptedAuthorizationBackend backend;
        // Exactly one grant is scripted. Once the outer process has used it, the backend falls
        // back to denying.
        backend.script({PolicyAnswer::Granted});
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        Handle granted;
        out += expectStatus(QBAuthorizationCopyRights(granted.get(), kAdmin, kAsk), 0, "grant");
        QBAuthorizationExternalForm form{};
        QBAuthorizationMakeExternalForm(granted.get(), &form);
        // Taken before the inner fork, so it is the pid of the process that earned the grant.
        const pid_t grantedPid = ::getpid();

        out += runInChild([&] {
          std::string inner;
          AuthorizationRef replayed = nullptr;
          // Rebuilding works in the other process, but it yields a handle without the grant; the
          // two asks below must both be denied.
          inner += expectStatus(QBAuthorizationCreateFromExternalForm(form, &replayed), 0,
                                "rebuild in the forked process");
          Handle handle(replayed);
          inner += expectStatus(QBAuthorizationCopyRights(handle.get(), kAdmin, 0),
                                kQBAuthorizationStatusDenied, "replayed grant without asking");
          // Asking goes to the policy service for this process, which says no here.
          inner += expectStatus(QBAuthorizationCopyRights(handle.get(), kAdmin, kAsk),
                                kQBAuthorizationStatusDenied, "replayed grant, asking");
          // The inherited backend already lists one subject, the process that was granted. The ask
          // without the extend flag adds none and the full ask adds one, making two, and the
          // newest must be this process.
          const auto subjects = backend.subjects();
          if (subjects.size() != 2 || subjects.back().pid != ::getpid() ||
              subjects.back().pid == grantedPid) {
            inner += "the policy service was not asked about the presenting process\n";
          }
          return inner;
        });

        QBAuthorizationExternalForm madeUp{};
        // Has the right length but was never issued, so it must be refused for its content.
        madeUp.fill(0x5a);
        AuthorizationRef none = nullptr;
        out += expectStatus(QBAuthorizationCreateFromExternalForm(madeUp, &none),
                            kQBAuthorizationStatusInvalidRef, "made-up form");
        // One byte short of the full 32, so it is refused for its length.
        const std::vector<std::uint8_t> shortForm(form.begin(), form.end() - 1);
        out += expectStatus(QBAuthorizationCreateFromExternalForm(shortForm, &none),
                            kQBAuthorizationStatusInvalidRef, "31-byte form");
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

TEST(Authorization, MalformedRightsAndHandlesAreRefusedBeforeAnyCheck) {
  ScriptedAuthorizationBackend backend;
  // The backend would grant anything, so a refusal below can only come from the check of the name
  // itself.
  backend.setFallback(PolicyAnswer::Granted);
  qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
  Handle handle;
  // The names try an empty text, a leading dash that could pass for a program option, a leading
  // dot, capitals, a space, a path and a line break. Each must be turned down as an invalid set.
  for (const char* right : {"", "-x", ".hidden", "System.Admin", "a b", "../../x", "a\nb"}) {
    SCOPED_TRACE(right);
    EXPECT_EQ(QBAuthorizationCopyRights(handle.get(), {right}, kAsk),
              kQBAuthorizationStatusInvalidSet);
  }
  EXPECT_EQ(backend.checks(), 0);
  EXPECT_EQ(QBAuthorizationCopyRights(nullptr, kAdmin, kAsk), kQBAuthorizationStatusInvalidRef);

  AuthorizationRef freed = nullptr;
  ASSERT_EQ(QBAuthorizationCreate(&freed), 0);
  ASSERT_EQ(QBAuthorizationFree(freed), 0);
  QBAuthorizationExternalForm form{};
  // A null place for the result and a null handle are told apart: the first is an invalid pointer,
  // the second an invalid reference.
  EXPECT_EQ(QBAuthorizationCreate(nullptr), kQBAuthorizationStatusInvalidPointer);
  EXPECT_EQ(QBAuthorizationMakeExternalForm(handle.get(), nullptr),
            kQBAuthorizationStatusInvalidPointer);
  EXPECT_EQ(QBAuthorizationMakeExternalForm(nullptr, &form), kQBAuthorizationStatusInvalidRef);
}

TEST(Authorization, ExternalFormsAreDistinctAndOutliveTheHandleTheyWereMadeFrom) {
  Handle a;
  Handle b;
  QBAuthorizationExternalForm formA{}, formB{};
  ASSERT_EQ(QBAuthorizationMakeExternalForm(a.get(), &formA), 0);
  ASSERT_EQ(QBAuthorizationMakeExternalForm(b.get(), &formB), 0);
  EXPECT_NE(formA, formB);

  AuthorizationRef twin = nullptr;
  ASSERT_EQ(QBAuthorizationCreateFromExternalForm(formA, &twin), 0);
  QBAuthorizationExternalForm twinForm{};
  // The rebuilt handle makes a form of its own, different from the one it came from, so each form
  // is tied to one particular handle.
  ASSERT_EQ(QBAuthorizationMakeExternalForm(twin, &twinForm), 0);
  EXPECT_NE(twinForm, formA);  // each handle has its own name
  // With this handle gone its form is refused, while formA still works because handle a is alive.
  // The last rebuild also shows that a form can be used more than once.
  ASSERT_EQ(QBAuthorizationFree(twin), 0);
  AuthorizationRef again = nullptr;
  EXPECT_EQ(QBAuthorizationCreateFromExternalForm(twinForm, &again),
            kQBAuthorizationStatusInvalidRef);
  EXPECT_EQ(QBAuthorizationCreateFromExternalForm(formA, &again), 0);
  QBAuthorizationFree(again);
}

TEST(PkcheckResult, ExitStatusAndDetailsGiveTheAnswer) {
  struct Case {
    int exit;
    std::string_view output;
    PolicyAnswer answer;
  };
  // A dismissed dialog counts as cancelled whether the status is 1 or 2, and its line is found
  // among others and with a CRLF ending. The value must match in full, so "truely" leaves the
  // plain denial. Status 3 means cancelled without any details, and the statuses 4 and 127 are
  // failures.
  const Case cases[] = {
      {0, "", PolicyAnswer::Granted},
      {1, "", PolicyAnswer::Denied},
      {1, "polkit.retains_authorization_after_challenge=1\npolkit.dismissed=true\n",
       PolicyAnswer::Canceled},
      {2, "", PolicyAnswer::InteractionRequired},
      {2, "polkit.dismissed=true\r\n", PolicyAnswer::Canceled},
      {3, "", PolicyAnswer::Canceled},
      {1, "polkit.dismissed=truely\n", PolicyAnswer::Denied},
      {127, "", PolicyAnswer::Failed},
      {4, "", PolicyAnswer::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exit << " " << c.output);
    EXPECT_EQ(qb::platform::classifyPkcheckResult(c.exit, c.output), c.answer);
  }
}

TEST(ProcStat, TheStartTimeIsField22CountedAfterTheCommandName) {
  std::string fields;
  // Builds fields 3 to 30, each holding its own number except field 22. A count that is off by one
  // would therefore return 21 or 23 instead of 987654.
  for (int i = 3; i <= 30; ++i) fields += " " + std::to_string(i == 22 ? 987654 : i);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> start;
  };
  // The command name may contain brackets and spaces, so counting must begin after the last
  // closing bracket: in "(a) b (c) d)" that is the one after d. No brackets, too few fields, or a
  // start time with a letter in it give no value.
  const Case cases[] = {
      {"123 (bash)" + fields + "\n", 987654},
      {"123 (a) b (c) d)" + fields, 987654},  // the name holds ") " and spaces
      {"123 bash" + fields, std::nullopt},
      {"123 (bash) S 1 2", std::nullopt},
      {"123 (bash)" + fields.substr(0, fields.find(" 987654")) + " 98x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qb::platform::parseProcStatStartTime(c.text), c.start);
  }
  // Reads the running process itself, which checks the parser against the system's real stat text.
  const auto self = qb::platform::currentAuthorizationSubject();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->effectiveUid, ::geteuid());
  EXPECT_GT(self->startTime, 0u);
}

// A stand-in pkcheck that records how it was run and answers with the exit status and output
// the test chose.
class FakePkcheck {
 public:
  // The output is pasted into a printf format inside single quotes. A line break is therefore
  // passed as a backslash and an n, and the text must not contain percent signs or single quotes.
  FakePkcheck(int exitStatus, std::string_view output) {
    path_ = (dir_ / "pkcheck").string();
    std::ostringstream script;
    // Arguments are written one per line and the environment to a second file. Each run overwrites
    // both, so args() and env() describe the latest run and can be read only after one.
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
           << "env > '" << (dir_ / "env").string() << "'\n"
           << "printf '" << output << "'\n"
           << "exit " << exitStatus << "\n";
    qb::testing::writeFile(path_, script.str());
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::string args() const { return read("args"); }
  std::string env() const { return read("env"); }

 private:
  std::string read(const char* name) const {
    const auto bytes = qb::testing::readFile(dir_ / name);
    return {bytes.begin(), bytes.end()};
  }
  qb::testing::TempDir dir_;
  std::string path_;
};

TEST(PolkitBackend, RunsPkcheckForTheProcessAndTheRightsAction) {
  FakePkcheck fake(0, "");
  qb::platform::PolkitAuthorizationBackend backend(fake.path());
  // Pid 4242, start time 777 and uid 1000. Pid and start time go to pkcheck together as
  // "4242,777", so that a later process given the same pid is not mistaken for this one.
  const qb::platform::AuthorizationSubject subject{4242, 777, 1000};
  ::setenv("QB_SECRET_FOR_TEST", "leak", 1);
  // The variable set just above is in the caller's environment, and the recorded one must lack it:
  // the program does not inherit the caller's variables.
  EXPECT_EQ(backend.check(subject, "system.privilege.admin", qb::platform::Interaction::Allowed),
            PolicyAnswer::Granted);
  ::unsetenv("QB_SECRET_FOR_TEST");
  EXPECT_EQ(fake.args(),
            "--action-id\ncom.zorvane.quorbis.system.privilege.admin\n--process\n4242,777\n"
            "--allow-user-interaction\n");
  EXPECT_EQ(fake.env().find("QB_SECRET_FOR_TEST"), std::string::npos);

  // The result is the same, but the option that permits a dialog must be gone from the command
  // line.
  EXPECT_EQ(backend.check(subject, "system.privilege.admin", qb::platform::Interaction::NotAllowed),
            PolicyAnswer::Granted);
  EXPECT_EQ(fake.args().find("--allow-user-interaction"), std::string::npos);
}

TEST(PolkitBackend, ADismissedDialogIsACancellationAndAMissingProgramIsNoService) {
  const qb::platform::AuthorizationSubject subject{1, 1, 1000};
  const auto allowed = qb::platform::Interaction::Allowed;
  {
    // The doubled backslash reaches the script's printf as an escape, which turns it into the line
    // break.
    FakePkcheck fake(1, "polkit.dismissed=true\\n");
    qb::platform::PolkitAuthorizationBackend backend(fake.path());
    EXPECT_EQ(backend.check(subject, "system.privilege.admin", allowed), PolicyAnswer::Canceled);
  }
  {
    FakePkcheck fake(1, "");
    qb::platform::PolkitAuthorizationBackend backend(fake.path());
    EXPECT_EQ(backend.check(subject, "system.privilege.admin", allowed), PolicyAnswer::Denied);
    // The script would end with 1, which reads as denied. Failed shows that a right shaped like an
    // option is rejected on its own account.
    EXPECT_EQ(backend.check(subject, "--help", allowed), PolicyAnswer::Failed);
  }
  qb::platform::PolkitAuthorizationBackend none{std::string()};
  EXPECT_EQ(none.check(subject, "system.privilege.admin", allowed), PolicyAnswer::Unavailable);
  // A program that is named but cannot be started is a failure, unlike the unavailable service
  // above.
  qb::platform::PolkitAuthorizationBackend gone("/nonexistent/pkcheck");
  EXPECT_EQ(gone.check(subject, "system.privilege.admin", allowed), PolicyAnswer::Failed);
}

TEST(PolicyFile, DeclaresTheActionOfTheAdministratorRight) {
  // Reads the policy file from the source tree and looks for the action name that the code builds
  // for the administrator right. Changing the name on one side only makes this fail.
  const auto bytes =
      qb::testing::readFile(std::string(QUORBIS_SOURCE_DIR) + "/data/com.zorvane.quorbis.policy");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("<action id=\"" +
                      qb::platform::polkitActionForRight(kQBAuthorizationRightAdmin) + "\">"),
            std::string::npos);
}

}  // namespace
