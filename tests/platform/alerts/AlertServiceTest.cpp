/*
 * Checks how a question with up to three buttons is put to an external dialog program and how that
 * program's ending becomes a response. One table tests the mapping from exit status and printed
 * text alone. The fixture then runs a small shell script as the dialog program, which records its
 * arguments and ends as the test asks, so the whole path from request to response is covered for
 * zenity and kdialog.
 */
#include "platform/alerts/AlertService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qb::platform::alerts {
namespace {

using Kind = DialogProgramKind;

// A button not asked for stays unset rather than empty; the mapping depends on which buttons
// exist.
AlertRequest request(bool alternate, bool other) {
  AlertRequest r;
  r.header = "Header";
  r.message = "Message";
  r.defaultButton = "OK";
  if (alternate) r.alternateButton = "No";
  if (other) r.otherButton = "Never";
  return r;
}

TEST(AlertServiceTest, DialogProgramEndingsBecomeResponses) {
  struct Case {
    const char* what;
    Kind kind;
    bool alternate, other;
    int status;
    const char* printed;
    int expected;
  };
  // Responses are 0 default, 1 alternate, 2 other and 3 cancelled. Zenity ends with 1 for both its
  // cancel and its extra button, so the printed label tells them apart: "Never" gives 2, nothing
  // gives 1. Without an alternate, the other button takes the second place and status 1 means 2.
  // Kdialog has a status of its own for each button.
  const Case cases[] = {
      {"zenity default", Kind::Zenity, true, true, 0, "", 0},
      {"zenity alternate", Kind::Zenity, true, false, 1, "", 1},
      {"zenity extra button", Kind::Zenity, true, true, 1, "Never\n", 2},
      {"zenity closed window counts as the second button", Kind::Zenity, true, true, 1, "", 1},
      {"zenity other without alternate", Kind::Zenity, false, true, 1, "", 2},
      {"zenity timeout", Kind::Zenity, true, true, 5, "", 3},
      {"zenity single button closed", Kind::Zenity, false, false, 1, "", 3},
      {"kdialog yes", Kind::Kdialog, true, true, 0, "", 0},
      {"kdialog no", Kind::Kdialog, true, true, 1, "", 1},
      {"kdialog cancel is other", Kind::Kdialog, true, true, 2, "", 2},
      {"kdialog cancel of two buttons", Kind::Kdialog, true, false, 2, "", 3},
      {"kdialog other without alternate", Kind::Kdialog, false, true, 1, "", 2},
      {"killed or not started", Kind::Kdialog, true, true, -1, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dialogProgramResponse(c.kind, request(c.alternate, c.other), c.status, c.printed),
              c.expected);
  }
}

class FakeDialogProgram : public ::testing::Test {
 protected:
  // A program that records its arguments (NUL-separated), prints the file "print" and exits
  // with the number in "exit".
  void SetUp() override {
    program_ = (dir_ / "dialog").string();
    // The script finds its control files beside itself. When "kill" exists it ends by signal
    // before reaching its exit line.
    qb::testing::writeFile(program_,
                           "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
                           "cat \"$d/print\" 2>/dev/null\n"
                           "if [ -f \"$d/kill\" ]; then kill -9 $$; fi\n"
                           "exit $(cat \"$d/exit\")\n");
    ::chmod(program_.c_str(), 0755);
  }
  // Call this before asking. Both files are rewritten, so text from an earlier answer does not
  // linger.
  void answer(int status, std::string printed = "") {
    qb::testing::writeFile(dir_ / "exit", std::to_string(status));
    qb::testing::writeFile(dir_ / "print", printed);
  }
  // Splits at NUL bytes, which cannot occur inside an argument, so spaces and newlines survive.
  // Each argument ends with one, leaving nothing over after the loop.
  std::vector<std::string> arguments() {
    const auto bytes = qb::testing::readFile(dir_ / "args");
    std::vector<std::string> out;
    std::string current;
    for (auto b : bytes) {
      if (b == 0) {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(b));
      }
    }
    return out;
  }

  qb::testing::TempDir dir_;
  std::string program_;
};

TEST_F(FakeDialogProgram, TextsTravelAsPlainArgumentsAndTheAnswerComesBack) {
  AlertRequest r = request(true, true);
  // Shell syntax and markup in a text are shown, never run or interpreted.
  r.header = "Log out $(touch " + (dir_ / "ran").string() + ")?";
  r.message = "<b>now</b>; `id`";
  r.iconPath = (dir_ / "no-such-icon.png").string();

  auto zenity = makeDialogProgramAlertService(program_, Kind::Zenity);
  answer(1, "Never\n");
  EXPECT_EQ(zenity->ask(r), kAlertOtherResponse);
  // The file would exist if a shell had expanded the header.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
  // The missing icon is left out.
  const std::vector<std::string> expected = {
      "--question",    "--no-markup",       "--title=" + r.header, "--text=" + *r.message,
      "--ok-label=OK", "--cancel-label=No", "--extra-button=Never"};
  EXPECT_EQ(arguments(), expected);

  auto kdialog = makeDialogProgramAlertService(program_, Kind::Kdialog);
  qb::testing::writeFile(dir_ / "icon.png", "png");
  r.iconPath = (dir_ / "icon.png").string();
  answer(0);
  EXPECT_EQ(kdialog->ask(r), kAlertDefaultResponse);
  // With an existing icon file the option is passed. The three buttons map to yes, no and cancel
  // in that order.
  const std::vector<std::string> kdialogExpected = {
      "--title",    r.header, "--warningyesnocancel", *r.message, "--yes-label", "OK",
      "--no-label", "No",     "--cancel-label",       "Never",    "--icon",      *r.iconPath};
  EXPECT_EQ(arguments(), kdialogExpected);
}

TEST_F(FakeDialogProgram, AProgramThatDiesOrIsMissingAnswersCancelled) {
  // The scripted status is success, so a cancelled response can only come from the signal.
  answer(0);
  qb::testing::writeFile(dir_ / "kill", "");
  EXPECT_EQ(makeDialogProgramAlertService(program_, Kind::Zenity)->ask(request(true, false)),
            kAlertCancelledResponse);
  EXPECT_EQ(makeDialogProgramAlertService((dir_ / "missing").string(), Kind::Zenity)
                ->ask(request(true, false)),
            kAlertCancelledResponse);
  EXPECT_EQ(makeUnavailableAlertService()->ask(request(true, true)), kAlertCancelledResponse);
}

}  // namespace
}  // namespace qb::platform::alerts
