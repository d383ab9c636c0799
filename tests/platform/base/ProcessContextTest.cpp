/*
 * Checks the context that the process shares: one file system root read through C++ and C
 * functions, a service built by a factory, and a caller identity and clock that can be replaced.
 * The tests act on the single object behind context(), so a value left behind by one would reach
 * the next. The root tests therefore finish with root.use() after pointing the context elsewhere,
 * while the other tests install their replacements in inner scopes and check afterwards that the
 * defaults are back.
 */
#include "platform/base/ProcessContext.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/FileSystemRoot.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ScopedOverride.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace qb::platform {
namespace {

ProcessContext& context() { return ProcessContext::process(); }

TEST(ProcessContextRoot, IsNormalisedAndTheSameThroughEveryFace) {
  const qb::testing::TempRoot root;
  EXPECT_EQ(context().root(), root.string());
  EXPECT_EQ(fileSystemRoot(), root.string());
  EXPECT_EQ(QBCopyFileSystemRoot(), root.string());

  // Trailing slashes are dropped, but an empty root and a bare slash both read as "/". The last
  // row leaves the root at /tmp/r, which the checks after the loop rely on, so new rows belong
  // above it.
  struct Case {
    const char* set;
    const char* read;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/tmp/r//", "/tmp/r"}, {"/tmp/r", "/tmp/r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    QBSetFileSystemRoot(c.set);
    EXPECT_EQ(context().root(), c.read);
    EXPECT_EQ(QBCopyFileSystemRoot(), c.read);
  }
  EXPECT_EQ(underRoot("/etc/x"), "/tmp/r/etc/x");
  EXPECT_EQ(underRoot("relative"), "relative");

  // "/tmp/r" has six characters, so seven bytes is the smallest buffer that holds it with its
  // terminator. The return value is 6 whether or not the text fitted, so a null buffer of size 0
  // can be used to ask for the length first.
  char fits[7];
  EXPECT_EQ(QBGetFileSystemRoot(fits, sizeof fits), 6u);
  EXPECT_STREQ(fits, "/tmp/r");
  char tooSmall[6] = "xxxxx";
  EXPECT_EQ(QBGetFileSystemRoot(tooSmall, sizeof tooSmall), 6u);
  EXPECT_STREQ(tooSmall, "xxxxx");  // untouched rather than cut short
  EXPECT_EQ(QBGetFileSystemRoot(nullptr, 0), 6u);
  root.use();
}

TEST(ProcessContextRoot, ASnapshotStaysWhileAnotherThreadSetsTheRoot) {
  const qb::testing::TempRoot root;
  const auto before = context().rootSnapshot();
  // Joining at once finishes the write before the checks, so this half has no race and tests only
  // that the earlier snapshot keeps its value.
  std::thread([] { context().setRoot("/elsewhere"); }).join();
  EXPECT_EQ(*before, root.string());
  EXPECT_EQ(context().root(), "/elsewhere");

  // Readers racing a writer see one whole root or the other, never a mix.
  const std::string a = "/tmp/" + std::string(200, 'a');
  const std::string b = "/tmp/" + std::string(3, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string seen = underRoot("/x");
        // "/elsewhere" is accepted too, because a reader may run before the loop below sets its
        // first root.
        if (seen != a + "/x" && seen != b + "/x" && seen != "/elsewhere/x") ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) context().setRoot(i % 2 == 0 ? a : b);
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  root.use();
}

struct Greeter {
  virtual ~Greeter() = default;
  virtual std::string greet() const { return "machine"; }
};
struct Named final : Greeter {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string greet() const override { return name; }
  std::string name;
};

Greeter& greeter() {
  return context().service<Greeter>([] { return std::make_unique<Greeter>(); });
}

TEST(ProcessContextServices, TheDefaultIsMadeOnceAndOverridesNestAndUnwind) {
  std::vector<Greeter*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the vector needs no lock and is read only after the joins.
  for (Greeter*& slot : seen) threads.emplace_back([&slot] { slot = &greeter(); });
  for (std::thread& t : threads) t.join();
  for (Greeter* g : seen) EXPECT_EQ(g, seen.front());
  EXPECT_EQ(greeter().greet(), "machine");

  Named outer("outer");
  {
    ScopedOverride<Greeter> scopedOuter(outer);
    EXPECT_EQ(greeter().greet(), "outer");
    {
      Named inner("inner");
      // Declared after inner, so it is destroyed first and the override is gone before the object
      // it refers to.
      ScopedOverride<Greeter> scopedInner(inner);
      EXPECT_EQ(greeter().greet(), "inner");
      EXPECT_EQ(context().installed<Greeter>(), &inner);
    }
    EXPECT_EQ(greeter().greet(), "outer");
  }
  EXPECT_EQ(context().installed<Greeter>(), nullptr);
  EXPECT_EQ(&greeter(), seen.front());
}

TEST(ProcessContextCaller, IsTheProcessOwnUnlessAnIdentityIsInstalled) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(context().caller(), (CallerIdentity{::geteuid(), ::getegid()}));
  {
    ScopedOverride<CallerIdentity> ordinary(CallerIdentity{501, 20});
    EXPECT_EQ(context().caller().effectiveUid, 501u);
    EXPECT_EQ(context().caller().effectiveGid, 20u);
    EXPECT_FALSE(context().caller().isSuperUser());
    ScopedOverride<CallerIdentity> root(CallerIdentity{0, 0});
    EXPECT_TRUE(context().caller().isSuperUser());
  }
  EXPECT_EQ(context().caller(), (CallerIdentity{::geteuid(), ::getegid()}));
}

TEST(ProcessContextClock, IsTheMachineOnesUnlessAClockIsInstalled) {
  EXPECT_EQ(&context().clock(), &machineClock());
  {
    // Constructing the fake is enough to install it, and the end of the scope takes it out again.
    qb::testing::FakeClock fake;
    EXPECT_EQ(&context().clock(), &fake);
    const auto start = context().clock().now();
    context().clock().sleepFor(std::chrono::hours(1));
    EXPECT_EQ(context().clock().now() - start, std::chrono::hours(1));
    EXPECT_EQ(fake.sleeps(), std::vector<Clock::duration>{std::chrono::hours(1)});
  }
  EXPECT_EQ(&context().clock(), &machineClock());
}

}  // namespace
}  // namespace qb::platform
