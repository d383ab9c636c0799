#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/foundation/PlistCodec.h>

#include <gmock/gmock.h>

#include "EnrollmentFixture.h"
#include "platform/base/ProcessContext.h"
#include "platform/integrity/SystemIntegrity.h"
#include "support/FakeClock.h"

namespace qb::testing {
namespace {

using ::testing::ElementsAre;
using platform::TraceEvent;
using plist::Dictionary;

// The fraction is cut off first, then values from 100 up drop to a multiple of ten: 157.3 becomes
// 157 and then 150, while 5.9 becomes 5. Nothing rounds upward, so 999.99 gives 990 and not 1000.
// Negative input gives 0.
TEST(CalculateAdjustedTallymarkTimes, RoundsToSecondsThenTensAndClamps) {
  const std::pair<float, std::int32_t> cases[] = {
      {5.9f, 5},     {100.0f, 100},  {100.5f, 100},   {100.9f, 100}, {101.0f, 100},
      {110.0f, 110}, {157.3f, 150},  {999.99f, 990},  {1000.0f, 1000}, {1000.01f, 1000},
      {-3.0f, 0},    {0.0f, 0}};
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(CalculateAdjustedTallymarkTimes(seconds), expected) << seconds;
  }
}

// A clock whose third sleep is when the enrollment service answers with "no record".
class AnsweringClock final : public platform::Clock {
 public:
  explicit AnsweringClock(std::function<void()> answer) : answer_(std::move(answer)) {}
  time_point now() override { return now_; }
  void sleepFor(duration span) override {
    // Time moves by exactly the span asked for, so code that compares now() with a deadline makes
    // progress without real waiting.
    now_ += span;
    // The count goes up before the test, so the answer arrives inside the third sleep and is in
    // place when that sleep returns. Comparing with == makes it run once.
    if (++sleeps == 3) answer_();
  }
  int sleeps = 0;

 private:
  std::function<void()> answer_;
  time_point now_{};
};

TEST_F(EnrollmentTest, HasActivationRecordReadsTheFlagsWithoutWaiting) {
  // Constructing the clock is enough to put it in use; nothing passes it to the calls, yet its
  // sleeps are read below.
  FakeClock clock;
  setFlag(QB_CloudConfigNoActivationRecordHintFlagFileLocation());
  // Starts as true so that the false below proves the call wrote to it.
  bool searching = true;
  EXPECT_FALSE(QBHasActivationRecord(&searching));
  EXPECT_FALSE(searching);

  // Both flags: the has-record flag is tested first.
  setFlag(QB_CloudConfigHasActivationRecordHintFlagFileLocation());
  searching = true;
  EXPECT_TRUE(QBHasActivationRecord(&searching));
  EXPECT_FALSE(searching);
  EXPECT_TRUE(clock.sleeps().empty());

  // Each call leaves two events, and the value of the second is the answer returned: 0 for the
  // first call, 1 for the second.
  EXPECT_THAT(trace_.events(), ElementsAre(TraceEvent{0x21081020, 0}, TraceEvent{0x21081024, 0},
                                           TraceEvent{0x21081020, 0}, TraceEvent{0x21081024, 1}));
  const auto records = metrics_.records();
  // An assertion that stops the test, because the lines below index the second record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].domain, "com.zorvane.quorbis.hasWYNActivationRecord");
  EXPECT_EQ(records[1].level, 5);
  EXPECT_THAT(records[1].values,
              ElementsAre(std::pair<std::string, std::string>(
                              "com.zorvane.message.hasWYNActivationRecord", "1"),
                          std::pair<std::string, std::string>(
                              "com.zorvane.message.wynRecordSearchInProgress", "0")));
}

TEST_F(EnrollmentTest, HasActivationRecordPollsTwoSecondsForTheEnrollmentService) {
  {
    // Nobody answers: twenty polls of 100 ms, false, still searching.
    FakeClock clock;
    // Starts as false, the opposite of what an unanswered search must report.
    bool searching = false;
    EXPECT_FALSE(QBHasActivationRecord(&searching));
    EXPECT_TRUE(searching);
    EXPECT_EQ(clock.sleeps().size(), 20u);
    EXPECT_TRUE(log_.contains("CloudConfig: Device Enrollment record info was NOT found yet"));
    // Without an out-parameter the usage record says "0" for the search.
    EXPECT_FALSE(QBHasActivationRecord());
    EXPECT_EQ(metrics_.records().back().values[1].second, "0");
  }
  // The service answers "no record" during the poll.
  AnsweringClock clock(
      [this] { setFlag(QB_CloudConfigNoActivationRecordHintFlagFileLocation()); });
  // Unlike FakeClock, this clock has to be installed explicitly. The override is declared after
  // the clock, so it is removed before the clock is destroyed.
  platform::ScopedOverride<platform::Clock> clockScope(clock);
  bool searching = true;
  EXPECT_FALSE(QBHasActivationRecord(&searching));
  EXPECT_FALSE(searching);
  // Three sleeps out of a possible twenty: polling ends at the first check that finds the flag.
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_TRUE(log_.contains("CloudConfig: Device Enrollment record info recheck: found = NO"));
}

TEST_F(EnrollmentTest, TheOverrideCountsOnlyWithTheInternalUseAllowance) {
  FakeClock clock;
  setFlag(QB_CloudConfigNoActivationRecordHintFlagFileLocation());
  // The override value 3 must answer true and the value 2 false. Each is paired with a flag file
  // that says the opposite, so the answer shows which source decided.
  writeFile(root_ / "Library/Preferences/com.zorvane.Kestrin.cloudconfigurationd.plist",
            "<plist><dict><key>JXCloudConfigFlags</key><integer>3</integer></dict></plist>");
  EXPECT_FALSE(QBHasActivationRecord());  // no allowance: the flags decide

  writeFile(root_ / "etc/quorbis/system-integrity", "16\n");
  // Fixes the mode explicitly, so that it does not depend on the umask of the test run.
  std::filesystem::permissions(root_ / "etc/quorbis/system-integrity",
                               std::filesystem::perms(0644));
  bool searching = true;
  // The no-record flag is still set, so true can only come from the override.
  EXPECT_TRUE(QBHasActivationRecord(&searching));
  EXPECT_FALSE(searching);
  writeFile(root_ / "Library/Preferences/com.zorvane.Kestrin.cloudconfigurationd.plist",
            "<plist><dict><key>JXCloudConfigFlags</key><integer>2</integer></dict></plist>");
  // Without the override this flag would win and answer true, so the false below comes from the
  // value 2.
  setFlag(QB_CloudConfigHasActivationRecordHintFlagFileLocation());
  EXPECT_FALSE(QBHasActivationRecord());
}

TEST_F(EnrollmentTest, FetchWithARecordCachesItSetsTheFlagsAndStartsTheReminder) {
  startAgent();
  // Both negative flags are planted beforehand so that the checks for their removal mean
  // something.
  setFlag(QB_CloudConfigRecordNotFoundHintFlagFileLocation());
  setFlag(QB_CloudConfigNoActivationRecordHintFlagFileLocation());
  Dictionary record;
  record.set("IsMandatory", true);
  record.set("ConfigurationURL", "https://mdm.example.test/enroll");
  startDaemon([&] { return recordReply(record); });

  std::optional<Dictionary> fetched;
  EXPECT_EQ(QBFetchActivationRecord(&fetched), std::nullopt);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(*fetched, record);
  EXPECT_TRUE(flag(QB_CloudConfigHasActivationRecordHintFlagFileLocation()));
  EXPECT_FALSE(flag(QB_CloudConfigNoActivationRecordHintFlagFileLocation()));
  EXPECT_FALSE(flag(QB_CloudConfigRecordNotFoundHintFlagFileLocation()));
  EXPECT_EQ(QBGetCachedActivationRecord(), record);
  // ElementsAre fixes the order and the number of the commands as well as their text.
  EXPECT_THAT(jobs_.calls,
              ElementsAre("tool load -w /System/Library/LaunchAgents/"
                          "com.zorvane.KestrinAgent.enrollagent.plist",
                          "tool enable com.zorvane.KestrinAgent.enrollagent",
                          "enable-job com.zorvane.KestrinAgent.enrollagent"));
  EXPECT_EQ(metrics_.records().back().domain, "com.zorvane.quorbis.fetchWYNRecord");
  EXPECT_EQ(metrics_.records().back().values[1].second, "success");
  EXPECT_EQ(trace_.events().back(), (TraceEvent{0x2108102C, 0}));

  // Now cached: no second fetch.
  std::optional<Dictionary> again;
  EXPECT_EQ(QBGetActivationRecord(&again), std::nullopt);
  EXPECT_EQ(again, record);
  // The count covers both calls, so 1 means the second was answered from the cache.
  EXPECT_EQ(daemon_->fetches, 1);
}

TEST_F(EnrollmentTest, FetchWithoutARecordOrWithAnErrorSetsOnlyNotFound) {
  startAgent();
  struct Case {
    const char* name;
    std::function<archive::ObjectDictionary()> answer;
    std::int64_t code;
  };
  // The first two replies are successes that carry no record, one with an empty dictionary and one
  // without any record entry. Both must end without an error yet still set the not-found flag.
  const Case cases[] = {
      {"empty record", [] { return recordReply(Dictionary()); }, 0},
      {"no record",
       [] {
         archive::ObjectDictionary reply;
         reply.set(enrollment::kReplySuccessKey, archive::Object(true));
         return reply;
       },
       0},
      {"daemon error",
       [] {
         archive::ObjectDictionary reply;
         reply.set(enrollment::kReplySuccessKey, archive::Object(false));
         reply.set(enrollment::kReplyErrorKey,
                   archive::Object(JXError("JXCloudConfigurationErrorDomain", 34011)));
         return reply;
       },
       34011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the flag left by the previous round, which would otherwise satisfy the check below.
    // On the first round there is nothing to remove, and that is not an error.
    std::filesystem::remove(settingsFile(QB_CloudConfigRecordNotFoundHintFlagFileLocation()));
    startDaemon(c.answer);
    // Starts out holding a value, so a failed fetch has to clear it to pass.
    std::optional<Dictionary> fetched = Dictionary();
    auto error = QBFetchActivationRecord(&fetched);
    EXPECT_EQ(error ? error->code() : 0, c.code);
    if (c.code != 0) {
      EXPECT_FALSE(fetched.has_value());
    }
    EXPECT_TRUE(flag(QB_CloudConfigRecordNotFoundHintFlagFileLocation()));
    EXPECT_FALSE(flag(QB_CloudConfigHasActivationRecordHintFlagFileLocation()));
    EXPECT_FALSE(std::filesystem::exists(
        settingsFile(QB_CloudConfigRecordFoundCacheFileLocation())));
    // The usage record follows the error and not the record: finding none still counts as a
    // success.
    EXPECT_EQ(metrics_.records().back().values[1].second, c.code != 0 ? "fail" : "success");
    daemon_->stop();
  }
  // The enrollment reminder is started only when a record was found, so none of the three cases
  // may issue a job command.
  EXPECT_TRUE(jobs_.calls.empty());
  // The not-found flag answers from then on: an empty record, and no fetch.
  std::optional<Dictionary> cached;
  EXPECT_EQ(QBGetActivationRecord(&cached), std::nullopt);
  // The result must hold an empty dictionary, which differs from holding no value. The daemon has
  // been stopped, so the answer cannot come from it.
  EXPECT_EQ(cached, Dictionary());
}

TEST_F(EnrollmentTest, FetchWithoutTheDaemonEndsWithTheConnectionError) {
  startAgent();
  auto error = QBFetchActivationRecord();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "JXCloudConfigurationErrorDomain");
  EXPECT_EQ(error->code(), 34002);
  // A failed connection also sets the flag, just as an error sent by the daemon does.
  EXPECT_TRUE(flag(QB_CloudConfigRecordNotFoundHintFlagFileLocation()));
  EXPECT_EQ(trace_.events().back(), (TraceEvent{0x2108102C, 34002}));
}

TEST_F(EnrollmentTest, FetchIsRefusedToAnOrdinaryCaller) {
  platform::ScopedOverride<platform::CallerIdentity> caller(platform::CallerIdentity{501, 20});
  auto error = QBFetchActivationRecord();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "ConfigProfilePluginDomain");
  EXPECT_EQ(error->code(), -54);
  // The refusal still closes the trace pair, with the error code as the second value, but it
  // leaves no usage record.
  EXPECT_THAT(trace_.events(), ElementsAre(TraceEvent{0x21081028, 0}, TraceEvent{0x2108102C, -54}));
  EXPECT_TRUE(metrics_.records().empty());
}

TEST_F(EnrollmentTest, ACacheWithoutTheRecordKeyReadsAsNothingCached) {
  writeFile(settingsFile(QB_CloudConfigRecordFoundCacheFileLocation()),
            "<plist><dict><key>Other</key><true/></dict></plist>");
  // A readable cache file that lacks the record entry gives no value at all, not an empty
  // dictionary.
  EXPECT_EQ(QBGetCachedActivationRecord(), std::nullopt);
  EXPECT_TRUE(log_.contains("CloudConfig: Activation record cache hit: empty"));
}

}  // namespace
}  // namespace qb::testing
