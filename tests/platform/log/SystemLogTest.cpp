/*
 * Follows a log message from systemLog() to a capture, the journal or syslog. A live LogCapture
 * takes the message first. Without one, the SystemLogSink in force is offered the journal fields,
 * and gets the syslog line if there is no journal or the journal refuses the entry. RecordingSink
 * takes that sink's place through ScopedOverride, so the tests can compare exactly what would have
 * been written. Captures and sink overrides both nest: the innermost receives the messages until
 * its scope ends.
 */
#include "platform/log/SystemLog.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLogFields.h"

namespace qb::platform {
namespace {

TEST(SystemLogCapture, RecordsSubsystemCategoryTypeAndTextAsGiven) {
  LogCapture capture;
  // The capture has to hold this text byte for byte: %s and %n are not expanded, and the final
  // newline stays, unlike in the journal fields and the syslog line, which drop it.
  systemLog("com.zorvane.Kestrin", "ProvisioningProfiles", SystemLogType::Error, "a %s %n\n");
  systemLog("com.zorvane.Kestrin", "Kestrin", SystemLogType::Debug, "debug line");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "com.zorvane.Kestrin");
  EXPECT_EQ(records[0].category, "ProvisioningProfiles");
  EXPECT_EQ(records[0].type, SystemLogType::Error);
  EXPECT_EQ(records[0].message, "a %s %n\n");
  EXPECT_TRUE(capture.contains("debug line", SystemLogType::Debug));
  // Given a type, contains() has to match text and type together: the text was logged as Debug, so
  // asking for Default finds nothing.
  EXPECT_FALSE(capture.contains("debug line", SystemLogType::Default));
  // Debug messages are kept while someone listens.
  EXPECT_TRUE(systemLogAccepts(SystemLogType::Debug));
}

TEST(SystemLogCapture, NestedCapturesSeeOnlyTheirOwnMessages) {
  LogCapture outer;
  systemLog("s", "c", SystemLogType::Default, "first");
  {
    // The inner capture takes messages away from the outer one rather than sharing them, and the
    // outer one resumes when this block ends.
    LogCapture inner;
    systemLog("s", "c", SystemLogType::Default, "second");
    EXPECT_FALSE(inner.contains("first"));
    EXPECT_TRUE(inner.contains("second"));
  }
  systemLog("s", "c", SystemLogType::Default, "third");
  EXPECT_TRUE(outer.contains("first"));
  EXPECT_FALSE(outer.contains("second"));
  EXPECT_TRUE(outer.contains("third"));
}

TEST(SystemLogBackends, JournalGetsOneFieldPerFact) {
  const auto fields = journalFields("com.zorvane.Kestrin", "Kestrin", SystemLogType::Error,
                                    "getpwuid() result invalid.\n", "quorbis-profiles");
  // The final newline is cut from MESSAGE, and Error becomes 3, the value of LOG_ERR. Comparing
  // whole vectors also fixes the order of the fields.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"MESSAGE=getpwuid() result invalid.", "PRIORITY=3",
                                      "QB_SUBSYSTEM=com.zorvane.Kestrin", "QB_CATEGORY=Kestrin",
                                      "SYSLOG_IDENTIFIER=quorbis-profiles"}));
  // An empty program name leaves out SYSLOG_IDENTIFIER, so four of the five fields remain.
  EXPECT_EQ(journalFields("s", "c", SystemLogType::Debug, "m", "").size(), 4u);
}

TEST(SystemLogBackends, PrioritiesAndSyslogLine) {
  EXPECT_EQ(syslogPriority(SystemLogType::Debug), LOG_DEBUG);
  EXPECT_EQ(syslogPriority(SystemLogType::Default), LOG_NOTICE);
  EXPECT_EQ(syslogPriority(SystemLogType::Error), LOG_ERR);
  EXPECT_EQ(syslogLine("com.zorvane.Kestrin", "Kestrin", "text %s\n"),
            "[com.zorvane.Kestrin:Kestrin] text %s");
  // Only one line end is dropped: a message that ends in a blank line keeps it.
  EXPECT_EQ(withoutFinalNewline("a\n\n"), "a\n");
}

// Stands in for the machine's log and keeps what the backends would have written to it.
class RecordingSink final : public SystemLogSink {
 public:
  // The two flags choose the backend's behaviour: journal answers journalPresent(), and
  // journalTakes is what sendToJournal() returns.
  RecordingSink(bool journal, bool journalTakes) : journal_(journal), journalTakes_(journalTakes) {}
  bool journalPresent() override { return journal_; }
  bool sendToJournal(const std::vector<std::string>& fields) override {
    // Recorded before the answer is given, so an entry that is refused still counts as offered.
    journalEntries.push_back(fields);
    return journalTakes_;
  }
  void sendToSyslog(int priority, const std::string& line) override {
    syslogLines.emplace_back(priority, line);
  }

  std::vector<std::vector<std::string>> journalEntries;
  std::vector<std::pair<int, std::string>> syslogLines;

 private:
  bool journal_;
  bool journalTakes_;
};

TEST(SystemLogBackends, TextThatLooksLikeAFormatReachesTheLogAsGiven) {
  // Read as a format, any of these would crash (%n) or read past the arguments (%s, %d).
  const std::vector<std::string> texts = {"%n%n%n%n", "%s%s%s%s%s%s",         "%99999999d",  "",
                                          "\n",       std::string("a\0b", 3), "two\nlines\n"};
  const struct {
    const char* name;
    bool journal;
    bool journalTakes;
    bool toJournal;  // the entry is offered to the journal
    bool toSyslog;   // the line reaches syslog
  } cases[] = {
      {"journald listens", true, true, true, false},
      {"journald refuses the entry", true, false, true, true},
      {"no journald", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink(c.journal, c.journalTakes);
    {
      ScopedOverride<SystemLogSink> scoped(sink);
      for (const std::string& text : texts) {
        systemLog("com.zorvane.Kestrin", "Kestrin", SystemLogType::Error, text);
      }
    }
    // ASSERT on the sizes, since the loop below indexes both lists. For the seven texts, a journal
    // that refuses leaves seven entries in each list: every message is offered to the journal
    // first and then falls back to syslog.
    ASSERT_EQ(sink.journalEntries.size(), c.toJournal ? texts.size() : 0u);
    ASSERT_EQ(sink.syslogLines.size(), c.toSyslog ? texts.size() : 0u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      // One final newline is dropped for both backends, so "two\nlines\n" is expected as
      // "two\nlines" and "\n" as empty text. The three bytes of "a\0b" must arrive whole, which
      // fails if the text is handled as a C string and cut at the NUL.
      const std::string text(withoutFinalNewline(texts[i]));
      if (c.toJournal) {
        EXPECT_EQ(sink.journalEntries[i],
                  (std::vector<std::string>{
                      "MESSAGE=" + text, "PRIORITY=3", "QB_SUBSYSTEM=com.zorvane.Kestrin",
                      "QB_CATEGORY=Kestrin",
                      std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name}));
      }
      if (c.toSyslog) {
        EXPECT_EQ(sink.syslogLines[i].first, LOG_ERR);
        EXPECT_EQ(sink.syslogLines[i].second, "[com.zorvane.Kestrin:Kestrin] " + text);
      }
    }
  }
}

TEST(SystemLogBackends, CaptureComesFirstAndUnrequestedDebugReachesNothing) {
  // This sink has a journal that accepts entries, so an empty list below means that the message
  // never got as far as the sink.
  RecordingSink sink(true, true);
  ScopedOverride<SystemLogSink> scoped(sink);
  {
    LogCapture capture;
    systemLog("s", "c", SystemLogType::Error, "captured");
    EXPECT_TRUE(capture.contains("captured"));
  }
  EXPECT_TRUE(sink.journalEntries.empty());

  if (!systemLogAccepts(SystemLogType::Debug)) {  // QUORBIS_LOG_DEBUG=1 keeps debug messages
    systemLog("s", "c", SystemLogType::Debug, "debug");
    EXPECT_TRUE(sink.journalEntries.empty());
    EXPECT_TRUE(sink.syslogLines.empty());
  }

  // A sink put in place inside another has the messages while it lives, then the outer again.
  {
    // With no journal, the message has to arrive as a syslog line, with LOG_NOTICE as the priority
    // for Default.
    RecordingSink inner(false, false);
    ScopedOverride<SystemLogSink> innerScope(inner);
    systemLog("s", "c", SystemLogType::Default, "inner");
    ASSERT_EQ(inner.syslogLines.size(), 1u);
    EXPECT_EQ(inner.syslogLines[0], (std::pair<int, std::string>{LOG_NOTICE, "[s:c] inner"}));
  }
  systemLog("s", "c", SystemLogType::Default, "outer");
  // Exactly one entry: neither "captured" nor "inner" was passed on to this sink.
  ASSERT_EQ(sink.journalEntries.size(), 1u);
  EXPECT_EQ(sink.journalEntries[0].front(), "MESSAGE=outer");
}

}  // namespace
}  // namespace qb::platform
