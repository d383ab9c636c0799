/*
 * Collects the profiles that directories hold for a user and for this computer, and serves them
 * through two routines. gatherDirectoryProfiles appends to one array, first from the local
 * attribute store (user, groups, computer), then from LDAP. Every value passes through addValue,
 * which decodes it and records its origin. A source that fails is logged and skipped, so the
 * result may be partial but the call itself reports no error.
 */
#include "DirectoryProfilesRoutine.h"

#include <quorbis/agent/DirectoryProfiles.h>
#include <quorbis/foundation/PlistCodec.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"
#include "platform/directory/AttributeStore.h"
#include "platform/directory/UserDirectory.h"
#include "platform/ldap/LdapDirectory.h"

namespace qb::agentd {
namespace {

namespace ldap = platform::ldap;

constexpr std::size_t kLoggedNameLimit = 256;

// Names can come from a request, so this bounds what one of them can add to a log line.
std::string forLog(std::string_view text) { return std::string(text.substr(0, kLoggedNameLimit)); }

const char* recordType(ldap::RecordKind kind) {
  switch (kind) {
    case ldap::RecordKind::User:
      return "Users";
    case ldap::RecordKind::Group:
      return "Groups";
    case ldap::RecordKind::Computer:
      return "Computers";
  }
  // Reached only for a value outside the three enumerators; it also gives every path a return
  // value.
  return "Users";
}

std::string hostName() {
  char name[256] = {};
  // The last byte is left out of the size and stays zero, so the name is terminated even if it was
  // cut short.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// One stored value as a profile-information dictionary with where it came from.
void addValue(plist::Array& out, std::span<const std::uint8_t> bytes, ldap::RecordKind kind,
              std::string_view recordName, std::string_view node) {
  const plist::Data data(bytes);
  // One unusable value is logged and dropped; the caller's loop goes on with the others.
  std::optional<plist::Dictionary> info = KYDataToProfileInfo(&data);
  if (!info) {
    logMessage(LogLevel::Failure, "agentd: a profile value of %s %s on %s is not usable",
               recordType(kind), forLog(recordName).c_str(), forLog(node).c_str());
    return;
  }
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"KYType", recordType(kind)},
        {"KYNode", node}}) {
    // Type and node are only defaults. A value that already names its KYNode but has no KYType
    // keeps the node and gains the type.
    const std::string* present = info->getString(key);
    if (present == nullptr || present->empty()) info->set(key, plist::Value(std::string(value)));
  }
  // Unlike the two keys above, this one is overwritten, so it names the record the value was found
  // on.
  info->set("KYRecordName", plist::Value(std::string(recordName)));
  out.push_back(plist::Value(std::move(*info)));
}

// Values may be stored as data or as a string, whose bytes are then decoded the same way. Other
// types are passed over without a log entry.
void addAttributeValues(plist::Array& out, const platform::AttributeValues& values,
                        ldap::RecordKind kind, std::string_view recordName) {
  for (const plist::Value& value : values) {
    if (const plist::Data* data = value.asData()) {
      addValue(out, data->bytes(), kind, recordName, kLocalDirectoryNode);
    } else if (const std::string* text = value.asString()) {
      addValue(out, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
               kind, recordName, kLocalDirectoryNode);
    }
  }
}

// Returns an empty list both when the record cannot be read and when it has no such attribute, so
// callers need only one check.
platform::AttributeValues storedProfiles(platform::AttributeOwner owner, std::uint32_t id) {
  auto stored = platform::readStoredAttributes(owner, id);
  if (!stored) {
    logMessage(LogLevel::Failure, "agentd: attributes of record %u unreadable: %s", id,
               stored.error().message().c_str());
    return {};
  }
  auto found = stored->find(kAttrDirectoryProfiles);
  return found == stored->end() ? platform::AttributeValues() : found->second;
}

void gatherLocal(plist::Array& out, std::string_view userName) {
  const platform::UserDirectory& directory = platform::userDirectory();
  if (!userName.empty()) {
    // A failed lookup is logged and an unknown user is not. Either way the user and group values
    // are left out and the computer's are still added.
    auto user = directory.userNamed(userName, platform::DirectoryScope::Search);
    if (!user) {
      logMessage(LogLevel::Failure, "agentd: user %s could not be looked up: %s",
                 forLog(userName).c_str(), user.error().message().c_str());
    } else if (*user) {
      const platform::UserRecord& record = **user;
      addAttributeValues(out, record.values(kAttrDirectoryProfiles), ldap::RecordKind::User,
                         record.shortName);
      // Only groups with stored attributes can carry profiles: those are the ones to ask about.
      auto groups = platform::storedIds(platform::AttributeOwner::Group);
      // If the group list cannot be read, the loop runs over an empty vector.
      for (std::uint32_t gid : groups ? *groups : std::vector<std::uint32_t>()) {
        platform::AttributeValues values = storedProfiles(platform::AttributeOwner::Group, gid);
        if (values.empty()) continue;
        // Asked only for groups that do hold values. A membership that cannot be determined counts
        // as none, so such a group contributes nothing.
        auto member = directory.isMemberOfGroup(record, gid);
        if (!member || !*member) continue;
        auto group = directory.groupWithGID(gid, platform::DirectoryScope::Search);
        // Falls back to the number as text, so a group 20 whose record is not found is recorded as
        // "20".
        const std::string name = group && *group ? (*group)->name : std::to_string(gid);
        addAttributeValues(out, values, ldap::RecordKind::Group, name);
      }
    }
  }
  // Outside the user branch on purpose: an empty user name still yields the computer's own
  // profiles.
  addAttributeValues(out, storedProfiles(platform::AttributeOwner::Computer, 0),
                     ldap::RecordKind::Computer, hostName());
}

void gatherLdap(plist::Array& out, std::string_view userName) {
  auto settings = ldap::readLdapSettings();
  if (!settings) {
    logMessage(LogLevel::Error, "agentd: LDAP directory setting refused: %s",
               settings.error().c_str());
    return;
  }
  // No setting is a normal state and ends quietly, whereas a refused setting is logged above.
  if (!*settings) return;
  auto found = ldap::searchLdapProfiles(**settings, userName);
  if (!found) {
    logMessage(LogLevel::Failure, "agentd: LDAP directory not read: %s", found.error().c_str());
    return;
  }
  for (const ldap::LdapProfileValue& value : found->values) {
    addValue(out, value.value, value.kind, value.recordName, found->node);
  }
}

class HasProfilesRoutine : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    RoutineReply reply;
    // Does the full gathering, so the answer follows the same rules as the routine that returns
    // the profiles, at the same cost.
    reply.values[0] = gatherDirectoryProfiles(request.string(0)).empty() ? 0 : 1;
    return reply;
  }
};

class GetProfilesRoutine : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    // Having no profiles is not an error: the reply then carries an encoded empty array. Only a
    // failed encoding gives an error status.
    plist::WriteResult encoded =
        plist::writeBinary(plist::Value(gatherDirectoryProfiles(request.string(0))));
    if (!encoded) {
      logMessage(LogLevel::Error, "agentd: directory profiles cannot be written: %s",
                 encoded.error().description().c_str());
      return RoutineReply::error(kStatusStoreFailure);
    }
    RoutineReply reply;
    reply.buffers.push_back(std::move(*encoded));
    return reply;
  }
};

}  // namespace

// Nothing is merged, so a profile found in two places appears twice, told apart by its origin
// keys.
plist::Array gatherDirectoryProfiles(std::string_view userName) {
  plist::Array profiles;
  gatherLocal(profiles, userName);
  gatherLdap(profiles, userName);
  logMessage(LogLevel::Debug, "agentd: %zu directory profiles for user \"%s\"", profiles.size(),
             forLog(userName).c_str());
  return profiles;
}

void installDirectoryProfilesRoutines(RoutineTable& table) {
  table.serve(agent::kRoutineHasKYProfiles, std::make_unique<HasProfilesRoutine>());
  table.serve(agent::kRoutineGetKYProfiles, std::make_unique<GetProfilesRoutine>());
}

}  // namespace qb::agentd
