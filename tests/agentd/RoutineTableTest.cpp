// The agent's routine table: every routine of the protocol is judged by the access rule the
// protocol states for it, before any handler runs, and one without a handler says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agentd/ServerRoutines.h"

namespace qb::agentd {
namespace {

class Recording : public RoutineHandler {
 public:
  explicit Recording(int* calls) : calls_(calls) {}
  RoutineReply handle(const Caller&, const RoutineRequest&) override {
    ++*calls_;
    return RoutineReply::status(0);
  }

 private:
  int* calls_;
};

// The request of `layout` with the uid `uid` wherever the routine expects its first integer.
RoutineRequest requestFor(const agent::RoutineLayout& layout, std::int32_t uid) {
  RoutineRequest request;
  request.routine = layout.id;
  for (agent::Field field : layout.fields()) {
    if (field == agent::Field::Integer) request.arguments.emplace_back(uid);
    if (field == agent::Field::String) request.arguments.emplace_back(std::string("x"));
  }
  return request;
}

TEST(RoutineTable, EachRoutineIsJudgedByItsRuleBeforeItsHandler) {
  Caller user;
  user.uid = 501;
  user.userGuid = "USER-GUID";
  Caller root;
  root.uid = 0;
  ASSERT_FALSE(agent::routineLayouts().empty());
  for (const agent::RoutineLayout& layout : agent::routineLayouts()) {
    SCOPED_TRACE(std::string(layout.name));
    const bool userMay = layout.access == agent::Access::HandlerJudges ||
                         layout.access == agent::Access::SuperUserOrOwnUid;
    // Without a handler: refused or, when allowed, "not served".
    RoutineTable empty;
    const RoutineReply unserved = empty.dispatch(user, requestFor(layout, 501));
    EXPECT_TRUE(unserved.errorForm);
    EXPECT_EQ(unserved.returnCode, userMay ? kStatusUnimplemented : kStatusNotPermitted);
    EXPECT_EQ(empty.dispatch(root, requestFor(layout, 501)).returnCode, kStatusUnimplemented);

    int calls = 0;
    RoutineTable table;
    table.serve(layout.id, std::make_unique<Recording>(&calls));
    EXPECT_FALSE(table.dispatch(root, requestFor(layout, 501)).errorForm);
    EXPECT_EQ(table.dispatch(user, requestFor(layout, 501)).errorForm, !userMay);
    // Acting on another account is only for the super-user.
    const bool otherAllowed = layout.access == agent::Access::HandlerJudges;
    EXPECT_EQ(table.dispatch(user, requestFor(layout, 502)).errorForm, !otherAllowed);
    EXPECT_EQ(calls, 1 + (userMay ? 1 : 0) + (otherAllowed ? 1 : 0));
  }
}

TEST(RoutineTable, OnlyRoutinesOfTheProtocolAreServed) {
  RoutineTable table;
  int calls = 0;
  table.serve(18000, std::make_unique<Recording>(&calls));
  EXPECT_EQ(table.handler(18000), nullptr);
  RoutineRequest request;
  request.routine = 18000;
  Caller root;
  root.uid = 0;
  const RoutineReply reply = table.dispatch(root, request);
  EXPECT_TRUE(reply.errorForm);
  EXPECT_EQ(reply.returnCode, agent::kRequestUnknownRoutine);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qb::agentd
