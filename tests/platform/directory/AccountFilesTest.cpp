/*
 * Checks how passwd and group lines become entries and how entries become lines again. The line
 * parsers answer with an entry or with nothing, while the file parser passes over a line it cannot
 * read and goes on with the next.
 */
#include "platform/directory/AccountFiles.h"

#include <gtest/gtest.h>

namespace {

using qb::platform::GroupEntry;
using qb::platform::PasswdEntry;

TEST(AccountFiles, PasswdLinesAreReadExactlyOrNotAtAll) {
  struct Case {
    std::string_view line;
    std::optional<PasswdEntry> entry;
  };
  // A line needs exactly seven fields, hence six colons: "short" has six and is read with its last
  // three fields empty, "tooshort" has five and "toolong" seven. The nul case states its length
  // because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"alice:x:1001:20:Alice Liddell,Room 1,,:/home/alice:/bin/bash",
       PasswdEntry{"alice", 1001, 20, "Alice Liddell,Room 1,,", "/home/alice", "/bin/bash"}},
      {"nobody:x:65534:65534::/nonexistent:",
       PasswdEntry{"nobody", 65534, 65534, "", "/nonexistent", ""}},
      {"big:x:4294967294:0:::", PasswdEntry{"big", 4294967294u, 0, "", "", ""}},
      {"minus:x:4294967295:0:::", std::nullopt},  // the reserved "no id"
      {"over:x:4294967296:0:::", std::nullopt},
      {"neg:x:-1:0:::", std::nullopt},
      {"hex:x:0x10:0:::", std::nullopt},
      {"short:x:1:2:::", PasswdEntry{"short", 1, 2, "", "", ""}},
      {"tooshort:x:1:2::", std::nullopt},
      {"toolong:x:1:2::::", std::nullopt},
      {":x:1:2:::", std::nullopt},
      {"+nis::::::", std::nullopt},
      {"-blocked::::::", std::nullopt},
      {"# comment", std::nullopt},
      {"", std::nullopt},
      {std::string_view("nul\0x:x:1:2:::", 14), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qb::platform::parsePasswdLine(c.line), c.entry);
  }
}

TEST(AccountFiles, GroupLinesListTheirMembers) {
  EXPECT_EQ(qb::platform::parseGroupLine("admin:x:80:root,bob"),
            (GroupEntry{"admin", 80, {"root", "bob"}}));
  EXPECT_EQ(qb::platform::parseGroupLine("staff:*:20:"), (GroupEntry{"staff", 20, {}}));
  // Empty pieces between commas are dropped, so ",a,,b," leaves just a and b.
  EXPECT_EQ(qb::platform::parseGroupLine("odd:x:5:,a,,b,"), (GroupEntry{"odd", 5, {"a", "b"}}));
  EXPECT_EQ(qb::platform::parseGroupLine("bad:x:5"), std::nullopt);
  EXPECT_EQ(qb::platform::parseGroupLine("bad:x:five:"), std::nullopt);
}

TEST(AccountFiles, AFileKeepsItsGoodLinesInOrderAndWritesThemBackTheSame) {
  const auto entries = qb::platform::parsePasswdFile(
      "root:x:0:0:root:/root:/bin/sh\r\nbroken line\nbob:x:1002:20::/home/bob:/bin/sh");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "root");
  EXPECT_EQ(entries[1].name, "bob");
  for (const auto& e : entries) {
    // Compares the entries, not the text, after one trip through the formatter and the parser.
    EXPECT_EQ(qb::platform::parsePasswdLine(qb::platform::formatPasswdLine(e)), e);
  }
  // The entry holds no password, so the written line has x in that place.
  const GroupEntry group{"g", 7, {"a", "b"}};
  EXPECT_EQ(qb::platform::formatGroupLine(group), "g:x:7:a,b");
}

}  // namespace
