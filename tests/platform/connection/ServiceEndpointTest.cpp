/*
 * Exercises the naming of services, listening and connecting by name, and the loop that watches
 * descriptors. The namespace cases set an environment variable, ask which namespace results, and
 * put the variable back. The endpoint case listens under a temporary root, connects to that socket
 * by name and accepts the connection from the same listener. The loop case makes two pipes
 * readable at once to see what happens when one handler unwatches the other.
 */
#include "platform/connection/ServiceEndpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/connection/EventLoop.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::platform::connection {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) {
      // Copied, because the setenv or unsetenv below may invalidate the pointer getenv returned.
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name has to outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it again instead of leaving an
  // empty string behind.
  std::optional<std::string> old_;
};

TEST(ServiceNamespace, ComesFromTheSettingOrTheEffectiveUser) {
  struct Case {
    const char* setting;
    std::optional<ServiceNamespace> expected;
  };
  const ServiceNamespace own = ::geteuid() == 0 ? ServiceNamespace::systemNamespace()
                                                : ServiceNamespace::forUser(::geteuid());
  // After "user/" the whole rest must be a decimal uid: 12a has a tail, -1 has a sign, and
  // 4294967295 is (uid_t)-1, which stands for no user. A refused setting gives no namespace at
  // all, not the default one.
  const Case cases[] = {
      {nullptr, own},
      {"", own},
      {"system", ServiceNamespace::systemNamespace()},
      {"user", ServiceNamespace::forUser(::geteuid())},
      {"user/501", ServiceNamespace::forUser(501)},
      {"user/", std::nullopt},
      {"user/-1", std::nullopt},
      {"user/4294967295", std::nullopt},
      {"user/12a", std::nullopt},
      {"System", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    ScopedEnv env("QUORBIS_SERVICE_NAMESPACE", c.setting);
    auto ns = currentServiceNamespace();
    ASSERT_EQ(ns.has_value(), c.expected.has_value());
    if (ns) {
      EXPECT_EQ(*ns, *c.expected);
    }
  }
  // The system namespace is its own parent; a user's namespace inherits the system's.
  EXPECT_EQ(parentServiceNamespace(ServiceNamespace::systemNamespace()),
            ServiceNamespace::systemNamespace());
  EXPECT_EQ(parentServiceNamespace(ServiceNamespace::forUser(501)),
            ServiceNamespace::systemNamespace());
  EXPECT_EQ(ServiceNamespace::forUser(501).identifier(), "user/501");
}

TEST(ServiceEndpoint, ListensAndConnectsByName) {
  qb::testing::TempRoot root;
  {
    ScopedEnv name("QUORBIS_SERVICE_NAME", "com.example.plugin");
    EXPECT_EQ(ownServiceName(), "com.example.plugin");
  }
  {
    ScopedEnv name("QUORBIS_SERVICE_NAME", "../escape");
    EXPECT_EQ(ownServiceName(), "");
  }
  auto listening = listenOn("com.example.plugin", ServiceNamespace::systemNamespace());
  ASSERT_EQ(listening.error, 0);
  EXPECT_EQ(listening.path, root.path().string() + "/run/quorbis/system/com.example.plugin");
  auto connected = connectToService("com.example.plugin", LookupForm::Ordinary);
  ASSERT_EQ(connected.error, 0);
  auto accepted = acceptConnection(listening.listener.get());
  EXPECT_EQ(accepted.error, 0);
  EXPECT_TRUE(accepted.connection.valid());
  // Nothing else waits, and the listener does not block the loop that drains it.
  EXPECT_EQ(acceptConnection(listening.listener.get()).error, EAGAIN);
  // A well-formed name without a socket gives ENOENT; a name with a slash is itself refused, with
  // EINVAL.
  EXPECT_EQ(connectToService("com.example.none", LookupForm::Ordinary).error, ENOENT);
  EXPECT_EQ(connectToService("a/b", LookupForm::Ordinary).error, EINVAL);
  if (::geteuid() == 0) {
    // A socket someone else owns is no privileged service.
    ASSERT_EQ(::chown(listening.path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(connectToService("com.example.plugin", LookupForm::Privileged).error, EPERM);
  }
}

TEST(EventLoop, AHandlerUnwatchedInTheSameRoundIsNotCalled) {
  EventLoop loop;
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  UniqueFd r1(first[0]), w1(first[1]), r2(second[0]), w2(second[1]);
  // Both pipes hold a byte before the loop runs, so both descriptors are ready in the same round.
  ASSERT_EQ(::write(w1.get(), "x", 1), 1);
  ASSERT_EQ(::write(w2.get(), "x", 1), 1);
  int calls = 0;
  // Whichever runs first unwatches the other: exactly one is called.
  loop.watch(r1.get(), [&] {
    ++calls;
    loop.unwatch(r2.get());
    loop.unwatch(r1.get());
  });
  loop.watch(r2.get(), [&] {
    ++calls;
    loop.unwatch(r1.get());
    loop.unwatch(r2.get());
  });
  EXPECT_TRUE(loop.runOnce(std::chrono::milliseconds(1000)));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(loop.runOnce(std::chrono::milliseconds(0)));  // nothing left to serve
  // The byte in the first pipe was never read, so r1 is still readable and this handler runs
  // without another write.
  loop.watch(r1.get(), [&] { loop.stop(); });
  loop.run();  // returns once the handler stops it
  SUCCEED();
}

}  // namespace
}  // namespace qb::platform::connection
