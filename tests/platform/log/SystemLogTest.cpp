#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "platform/log/SystemLogFields.h"

namespace qb::platform {
namespace {

TEST(SystemLogCapture, RecordsSubsystemCategoryTypeAndTextAsGiven) {
  LogCapture capture;
  systemLog("com.zorvane.Kestrin", "ProvisioningProfiles", SystemLogType::Error, "a %s %n\n");
  systemLog("com.zorvane.Kestrin", "Kestrin", SystemLogType::Debug, "debug line");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "com.zorvane.Kestrin");
  EXPECT_EQ(records[0].category, "ProvisioningProfiles");
  EXPECT_EQ(records[0].type, SystemLogType::Error);
  EXPECT_EQ(records[0].message, "a %s %n\n");
  EXPECT_TRUE(capture.contains("debug line", SystemLogType::Debug));
  EXPECT_FALSE(capture.contains("debug line", SystemLogType::Default));
  // Debug messages are kept while someone listens.
  EXPECT_TRUE(systemLogAccepts(SystemLogType::Debug));
}

TEST(SystemLogCapture, NestedCapturesSeeOnlyTheirOwnMessages) {
  LogCapture outer;
  systemLog("s", "c", SystemLogType::Default, "first");
  {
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
  EXPECT_EQ(fields,
            (std::vector<std::string>{"MESSAGE=getpwuid() result invalid.", "PRIORITY=3",
                                      "QB_SUBSYSTEM=com.zorvane.Kestrin", "QB_CATEGORY=Kestrin",
                                      "SYSLOG_IDENTIFIER=quorbis-profiles"}));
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

TEST(SystemLogBackends, RealBackendTakesTextThatLooksLikeAFormat) {
  // No capture: this goes to journald or syslog, whichever the machine has. A format read from
  // the text would crash on %n or read past the arguments on %s.
  for (std::string_view text : {"%n%n%n%n", "%s%s%s%s%s%s", "%99999999d", "", "\n"}) {
    systemLog("com.zorvane.Kestrin", "Kestrin", SystemLogType::Error, text);
  }
  systemLog("com.zorvane.Kestrin", "Kestrin", SystemLogType::Error, std::string("a\0b", 3));
}

}  // namespace
}  // namespace qb::platform
