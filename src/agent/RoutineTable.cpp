// The routines of the agent protocol, each stated once: its number, its name, the layout of its
// request and reply, and who may call it. The agent judges every request by this table; the
// library lays its requests out and checks the replies by it.
#include "agent/AgentProtocol.h"

namespace qb::agent {
namespace {

namespace channel = qb::platform::channel;

using F = Field;
using A = Access;

constexpr RoutineLayout kRoutines[] = {
    // The file side: the profiles flag, login-window settings, caches and hint flags belong to
    // the device, so only the super-user may ask for them.
    {kRoutineUpdateProfilesFlagFile,
     "zevUsr_updateprofilesflagfile",
     0,
     {},
     0,
     ReplyForm::ReturnCode,
     0,
     0,
     A::SuperUserOnly},
    // Every caller may reach its own records: the store judges each command itself.
    {kRoutinePersistentStoreCmd,
     "zevUsr_persistentstorecmd",
     1,
     {F::Integer, F::BufferLength, F::Integer},
     3,
     ReplyForm::Buffers,
     1,
     1,
     A::HandlerJudges},
    {kRoutineUpdateManagedLoginwindowDict,
     "zevUsr_updatemanagedloginwindowdict",
     1,
     {F::String, F::String, F::String, F::BufferLength},
     4,
     ReplyForm::Scalar,
     0,
     1,
     A::SuperUserOnly},
    // Directory-stored profiles and enrollment.
    {kRoutineHasKYProfiles,
     "zevUsr_haskyprofiles",
     0,
     {F::String},
     1,
     ReplyForm::Scalar,
     0,
     2,
     A::SuperUserOnly},
    {kRoutineGetKYProfiles,
     "zevUsr_getkyprofiles",
     0,
     {F::String},
     1,
     ReplyForm::Buffers,
     1,
     1,
     A::SuperUserOnly},
    {kRoutineSetPasscodePolicy,
     "zevUsr_setpasscodepolicy",
     0,
     {F::String, F::String, F::String, F::String},
     4,
     ReplyForm::Scalar,
     0,
     1,
     A::SuperUserOnly},
    {kRoutineCloudConfiguration,
     "zevUsr_cloudconfiguration",
     2,
     {F::BufferLength, F::BufferLength},
     2,
     ReplyForm::Buffers,
     2,
     1,
     A::SuperUserOnly},
    {kRoutineCloudConfigNeedsEnroll,
     "zevUsr_cloudconfigneedsenroll",
     0,
     {},
     0,
     ReplyForm::None,
     0,
     0,
     A::SuperUserOnly},
    {kRoutineCloudConfigSkipEnroll,
     "zevUsr_cloudconfigskipenroll",
     0,
     {},
     0,
     ReplyForm::Scalar,
     0,
     1,
     A::SuperUserOnly},
    {kRoutineCacheCloudRecordInfo,
     "zevUsr_cachecldoudrecordinfo",
     1,
     {F::String, F::BufferLength},
     2,
     ReplyForm::Scalar,
     0,
     1,
     A::SuperUserOnly},
    // A caller other than the super-user may have its own preferences recomposed: the first
    // integer of the request is the user id it acts for.
    {kRoutineRecompositeProfileWithInfo,
     "zevUsr_recompositeprofilewithinfo",
     2,
     {F::Integer, F::String, F::String, F::Integer, F::BufferLength, F::BufferLength},
     6,
     ReplyForm::ReturnCode,
     0,
     0,
     A::SuperUserOrOwnUid,
     0},
    {kRoutineCloudConfigSetFlag,
     "zevUsr_cloudconfigsetflag",
     0,
     {F::String},
     1,
     ReplyForm::Scalar,
     0,
     1,
     A::SuperUserOnly},
    {kRoutineCloudConfigClearFlag,
     "zevUsr_cloudconfigclearflag",
     0,
     {F::String},
     1,
     ReplyForm::Scalar,
     0,
     1,
     A::SuperUserOnly},
    // Secure settings, written for the plug-ins' host.
    {kRoutineWriteSecureSettings,
     "zevUsr_writesecuresettings",
     1,
     {F::String, F::String, F::BufferLength},
     3,
     ReplyForm::ReturnCode,
     0,
     0,
     A::SuperUserOnly},
    // A user's legacy secure-settings folder moved to its GUID's: the super-user, or the user
    // whose uid is the request's one integer (a reader finding its own folder not yet moved).
    {kRoutineMigrateSecureSettings,
     "zevUsr_migratesecuresettings",
     0,
     {F::Integer},
     1,
     ReplyForm::ReturnCode,
     0,
     0,
     A::SuperUserOrOwnUid,
     0},
};

std::size_t scalarReplySize(std::size_t values) {
  return channel::kHeaderSize + kDataRepresentationSize + 4 + 4 * values;
}

std::size_t bufferReplySize(std::size_t buffers, std::size_t values) {
  return channel::kHeaderSize + channel::kDescriptorCountSize + channel::kDescriptorSize * buffers +
         kDataRepresentationSize + 4 * buffers + 4 * values;
}

}  // namespace

std::span<const RoutineLayout> routineLayouts() { return kRoutines; }

const RoutineLayout* routineLayout(std::int32_t id) {
  for (const RoutineLayout& routine : kRoutines) {
    if (routine.id == id) {
      return &routine;
    }
  }
  return nullptr;
}

std::size_t expectedReplySize(const RoutineLayout& routine) {
  switch (routine.replyForm) {
    case ReplyForm::None:
      return 0;
    case ReplyForm::ReturnCode:
      return kErrorReplySize;
    case ReplyForm::Scalar:
      return scalarReplySize(routine.replyValues);
    case ReplyForm::Buffers:
      return bufferReplySize(routine.replyBuffers, routine.replyValues);
  }
  return 0;
}

}  // namespace qb::agent
