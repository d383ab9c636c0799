#include "agent/StoreCommands.h"

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/ResultTransfer.h>

#include <string>

#include "agent/AgentRoutines.h"
#include "foundation/log/Log.h"
#include "foundation/plist/PlistConversions.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
using qb::agent::OptionalString;
using qb::agent::ProfileList;
using qb::agent::ReplyBuffer;
using qb::plist::Array;
using qb::plist::Dictionary;

constexpr std::string_view kProfileKey = "profile";
constexpr std::string_view kUserNameKey = "username";
constexpr std::string_view kUserGUIDKey = "userguid";
constexpr std::string_view kProfileIdentifierKey = "profileidentifier";
constexpr std::string_view kUserDictKey = "userdict";
constexpr std::string_view kWantComputerProfilesKey = "wantcomputerprofiles";
constexpr std::string_view kProfilesArrayKey = "profilesarray";

// A request in binary form; an empty buffer when it cannot be serialized (it is still sent).
struct Serialized {
  std::optional<qb::plist::Data> data;
  std::span<const std::uint8_t> bytes() const {
    return data ? std::span<const std::uint8_t>(data->data(), data->size())
                : std::span<const std::uint8_t>();
  }
  long length() const { return data ? static_cast<long>(data->size()) : 0; }
  const char* exists() const { return data ? "TRUE" : "FALSE"; }
};

Serialized serialize(const Dictionary* dictionary) {
  const std::uint8_t* bytes = nullptr;
  std::int64_t length = 0;
  return Serialized{DataAndBytesAndLengthFromDictionary(dictionary, &bytes, &length)};
}

Serialized serializeLogged(const char* prefix, const Dictionary& request) {
  Serialized s = serialize(&request);
  logMessage(LogLevel::Debug, "%s inDictLength = %ld, inDictData = %s", prefix, s.length(),
             s.exists());
  return s;
}

void setString(Dictionary& d, std::string_view key, OptionalString value) {
  if (value) {
    d.set(key, std::string(*value));
  }
}

const char* orNull(const std::string& text, OptionalString value) {
  return value ? text.c_str() : "(null)";
}

struct CommandResult {
  std::int32_t transport = 0;
  std::int32_t status = 0;
  ReplyBuffer reply;
};

CommandResult storeCommand(std::uint32_t port, const Serialized& request, std::int32_t command,
                           std::int32_t selector) {
  CommandResult r;
  r.transport =
      zevUsr_persistentstorecmd(port, request.bytes(), command, selector, &r.reply, &r.status);
  return r;
}

}  // namespace

ProfileList qb::agent::profilesFromListingReply(std::span<const std::uint8_t> reply,
                                                const char* prefix, const char* missingText) {
  ProfileList profiles;
  std::optional<Dictionary> dictionary =
      DictionaryCreateFromBytesAndLength(reply.data(), static_cast<std::int64_t>(reply.size()));
  const Array* records = dictionary ? dictionary->getArray(kProfilesArrayKey) : nullptr;
  if (records == nullptr) {
    logMessage(LogLevel::Failure, "%s %s", prefix, missingText);
    return profiles;
  }
  profiles.reserve(records->size());
  for (const qb::plist::Value& value : *records) {
    const Dictionary* record = value.asDictionary();
    std::optional<JXError> error;
    std::shared_ptr<QBProfile> profile =
        QBProfile::initWithConfigurationProfileDictionary(record, &error);
    if (error && error->code() != 0) {
      logMessage(LogLevel::Failure, "%s convert to QBProfile failed err = %ld", prefix,
                 static_cast<long>(error->code()));
    }
    if (profile) {
      AddExtraProfileDictFieldsToQBProfile(record, profile.get());
      profiles.push_back(std::move(profile));
    }
  }
  return profiles;
}

namespace {

ProfileList profilesFromReply(const ReplyBuffer& reply, const char* prefix,
                              const char* missingText) {
  return qb::agent::profilesFromListingReply(reply.bytes, prefix, missingText);
}

std::optional<JXError> statusError(const CommandResult& r) {
  const std::int32_t code = r.transport != 0 ? r.transport : r.status;
  if (code == 0) {
    return std::nullopt;
  }
  return JXError(std::string(qb::kProfileManagerErrorDomain), code, MakeErrDict(code));
}

// Inserts and user-dictionary writes: the request is sent, the exchange logged, the status turned
// into an error.
std::optional<JXError> statusCommand(const char* prefix, const Dictionary& request,
                                     std::int32_t command, std::int32_t selector) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return std::nullopt;
  }
  const Serialized data = serializeLogged(prefix, request);
  logMessage(LogLevel::Debug, "%s sending command = %d", prefix, command);
  const CommandResult r = storeCommand(port, data, command, selector);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, r.transport,
             r.status);
  return statusError(r);
}

// The listings by identifier (and by application identifier): failures logged as such.
ProfileList identifierListing(const char* prefix, const Dictionary& request, std::int32_t command,
                              std::int32_t selector, bool logSending) {
  const std::uint32_t port = GetZEVAgentPort();
  ProfileList profiles;
  if (port != 0) {
    const Serialized data = serializeLogged(prefix, request);
    if (logSending) {
      logMessage(LogLevel::Debug, "%s sending command = %d", prefix, command);
    }
    const CommandResult r = storeCommand(port, data, command, selector);
    if (r.transport != 0) {
      logMessage(LogLevel::Failure, "%s server returned result %d", prefix, r.transport);
    } else {
      if (r.status != 0) {
        logMessage(LogLevel::Failure, "%s server returned status = %d", prefix, r.status);
      }
      profiles = profilesFromReply(r.reply, prefix, "missing return dictionary");
    }
  }
  logMessage(LogLevel::Debug, "%s return count = %lu", prefix,
             static_cast<unsigned long>(profiles.size()));
  return profiles;
}

ProfileList allRecordsListing(const char* prefix, const char* conversionPrefix,
                              const Dictionary& request, std::int32_t selector) {
  const std::uint32_t port = GetZEVAgentPort();
  ProfileList profiles;
  if (port != 0) {
    const Serialized data = serializeLogged(prefix, request);
    logMessage(LogLevel::Debug, "%s sending command = %d", prefix,
               qb::agent::kStoreCommandAllRecords);
    const CommandResult r = storeCommand(port, data, qb::agent::kStoreCommandAllRecords, selector);
    logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, r.transport,
               r.status);
    if (r.transport == 0) {
      profiles = profilesFromReply(r.reply, conversionPrefix, "missing return array");
    }
  }
  logMessage(LogLevel::Debug, "%s return count = %lu", prefix,
             static_cast<unsigned long>(profiles.size()));
  return profiles;
}

bool deleteRecords(const char* prefix, const ProfileList& profiles, std::int32_t selector) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return false;
  }
  Array records;
  records.reserve(profiles.size());
  for (const auto& profile : profiles) {
    if (profile) {
      records.emplace_back(profile->configurationProfileDictionary());
    }
  }
  Dictionary request;
  request.set(kProfilesArrayKey, std::move(records));
  const Serialized data = serializeLogged(prefix, request);
  logMessage(LogLevel::Debug, "%s sending command = %d", prefix,
             qb::agent::kStoreCommandDeleteRecords);
  const CommandResult r = storeCommand(port, data, qb::agent::kStoreCommandDeleteRecords, selector);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, r.transport,
             r.status);
  return r.transport == 0 && r.status == 0;
}

std::int32_t removeStoreFile(const char* prefix, std::int32_t selector) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return -1;
  }
  const Dictionary request;
  const Serialized data = serializeLogged(prefix, request);
  if (!data.data) {
    return -1;
  }
  logMessage(LogLevel::Debug, "%s sending command = %d", prefix,
             qb::agent::kStoreCommandRemoveStoreFile);
  const CommandResult r =
      storeCommand(port, data, qb::agent::kStoreCommandRemoveStoreFile, selector);
  if (r.transport != 0) {
    logMessage(LogLevel::Failure, "%s server returned result %d", prefix, r.transport);
    return -1;
  }
  if (r.status != 0) {
    logMessage(LogLevel::Failure, "%s server returned status = %d", prefix, r.status);
  }
  return r.status;
}

}  // namespace

std::optional<JXError> MIG_InsertProfile(const QBProfile* profile, OptionalString userName,
                                         OptionalString userGUID) {
  Dictionary request;
  if (profile != nullptr) {
    request.set(kProfileKey, profile->configurationProfileDictionary());
  }
  setString(request, kUserNameKey, userName);
  setString(request, kUserGUIDKey, userGUID);
  return statusCommand("MIG_InsertProfile", request, qb::agent::kStoreCommandInsertRecord,
                       qb::agent::kStoreSelectorProfiles);
}

ProfileList MIG_ProfilesForUserAsQBProfile(OptionalString userGUID, bool wantComputerProfiles) {
  constexpr const char* kPrefix = "MIG_ProfilesForUserAsQBProfile";
  const std::uint32_t port = GetZEVAgentPort();
  ProfileList profiles;
  if (port != 0) {
    const std::string guid(userGUID.value_or(""));
    logMessage(LogLevel::Debug, "%s userGUID = %s", kPrefix, orNull(guid, userGUID));
    Dictionary request;
    setString(request, kUserGUIDKey, userGUID);
    request.set(kWantComputerProfilesKey, wantComputerProfiles);
    const Serialized data = serialize(&request);
    logMessage(LogLevel::Debug, "%s inDictLength = %ld, inDictData = %s, command = %d", kPrefix,
               data.length(), data.exists(), qb::agent::kStoreCommandRecordsOfUser);
    const CommandResult r = storeCommand(port, data, qb::agent::kStoreCommandRecordsOfUser,
                                         qb::agent::kStoreSelectorProfiles);
    if (r.transport != 0) {
      logMessage(LogLevel::Failure, "%s call returned kern_result %d (%d) (%u)", kPrefix,
                 r.transport, r.transport, static_cast<unsigned>(r.transport));
    } else {
      if (r.status != 0) {
        logMessage(LogLevel::Failure, "%s server returned result %d", kPrefix, r.status);
      }
      profiles = profilesFromReply(r.reply, kPrefix, "missing return dictionary");
    }
  }
  logMessage(LogLevel::Debug, "%s return count = %lu", kPrefix,
             static_cast<unsigned long>(profiles.size()));
  return profiles;
}

ProfileList MIG_ProfilesForAllUsersAsQBProfile(bool wantComputerProfiles) {
  Dictionary request;
  request.set(kWantComputerProfilesKey, wantComputerProfiles);
  return allRecordsListing("MIG_ProfilesForAllUsersAsQBProfile", "MIG_ProfilesForUserAsQBProfile",
                           request, qb::agent::kStoreSelectorProfiles);
}

ProfileList MIG_ProfilesFromIdentifierAsQBProfile(OptionalString profileIdentifier,
                                                  OptionalString userGUID) {
  Dictionary request;
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, userGUID);
  return identifierListing("MIG_ProfilesFromIdentifierAsQBProfile", request,
                           qb::agent::kStoreCommandRecordsWithIdentifier,
                           qb::agent::kStoreSelectorProfiles, true);
}

bool MIG_DeleteExistingQBProfiles(const ProfileList& profiles) {
  return deleteRecords("MIG_DeleteExistingQBProfiles", profiles, qb::agent::kStoreSelectorProfiles);
}

std::int32_t MIG_RemovePersistentStoreFile() {
  return removeStoreFile("MIG_RemovePersistentStoreFile", qb::agent::kStoreSelectorProfiles);
}

std::optional<JXError> MIG_SetUserDictionary(const Dictionary* userDictionary,
                                             OptionalString profileIdentifier,
                                             OptionalString userGUID) {
  Dictionary request;
  if (userDictionary != nullptr) {
    request.set(kUserDictKey, *userDictionary);
  }
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, userGUID);
  return statusCommand("MIG_SetUserDictionary", request, qb::agent::kStoreCommandSetUserDictionary,
                       qb::agent::kStoreSelectorProfiles);
}

std::optional<Dictionary> MIG_UserDictionaryForProfile(OptionalString profileIdentifier,
                                                       OptionalString userGUID) {
  constexpr const char* kPrefix = "MIG_UserDictionaryForProfile";
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return std::nullopt;
  }
  Dictionary request;
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, userGUID);
  const Serialized data = serializeLogged(kPrefix, request);
  logMessage(LogLevel::Debug, "%s sending command = %d", kPrefix,
             qb::agent::kStoreCommandUserDictionary);
  const CommandResult r = storeCommand(port, data, qb::agent::kStoreCommandUserDictionary,
                                       qb::agent::kStoreSelectorProfiles);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", kPrefix, r.transport,
             r.status);
  if (r.transport != 0) {
    return std::nullopt;
  }
  logMessage(LogLevel::Debug, "%s outDictLength = %d", kPrefix, static_cast<int>(r.reply.size()));
  std::optional<Dictionary> reply =
      DictionaryCreateFromBytesAndLength(r.reply.data(), static_cast<std::int64_t>(r.reply.size()));
  if (const Dictionary* userDictionary = reply ? reply->getDictionary(kUserDictKey) : nullptr) {
    return *userDictionary;
  }
  logMessage(LogLevel::Debug, "%s no dict was returned", kPrefix);
  return std::nullopt;
}

std::optional<JXError> MIG_InsertProvisioningProfile(const QBProfile* profile,
                                                     OptionalString applicationIdentifier) {
  Dictionary request;
  if (profile != nullptr) {
    request.set(kProfileKey, profile->configurationProfileDictionary());
  }
  setString(request, kUserNameKey, applicationIdentifier);
  setString(request, kUserGUIDKey, applicationIdentifier);
  return statusCommand("MIG_InsertProvisioningProfile", request,
                       qb::agent::kStoreCommandInsertRecord, qb::agent::kStoreSelectorProvisioning);
}

ProfileList MIG_AllProvisioningProfilesAsQBProfile() {
  return allRecordsListing("MIG_AllProvisioningProfilesAsQBProfile",
                           "MIG_AllProvisioningProfilesAsQBProfile", Dictionary(),
                           qb::agent::kStoreSelectorProvisioning);
}

std::optional<ProfileList> MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile(
    OptionalString applicationIdentifier) {
  constexpr const char* kPrefix = "MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile";
  const std::string identifier(applicationIdentifier.value_or(""));
  logMessage(LogLevel::Debug, "%s applicationIdentifier = %s", kPrefix,
             orNull(identifier, applicationIdentifier));
  if (!applicationIdentifier) {
    logMessage(LogLevel::SystemError, "%s invalid parameter sent to call", kPrefix);
    return std::nullopt;
  }
  Dictionary request;
  setString(request, kUserGUIDKey, applicationIdentifier);
  return identifierListing(kPrefix, request, qb::agent::kStoreCommandRecordsOfUser,
                           qb::agent::kStoreSelectorProvisioning, false);
}

ProfileList MIG_ProvisioningProfilesAsQBProfile(OptionalString applicationIdentifier,
                                                OptionalString profileIdentifier) {
  Dictionary request;
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, applicationIdentifier);
  return identifierListing("MIG_ProvisioningProfilesFromIdentifierAsQBProfile", request,
                           qb::agent::kStoreCommandRecordsWithIdentifier,
                           qb::agent::kStoreSelectorProvisioning, true);
}

bool MIG_DeleteExistingProvisioningQBProfiles(const ProfileList& profiles) {
  return deleteRecords("MIG_DeleteExistingProvisioningQBProfiles", profiles,
                       qb::agent::kStoreSelectorProvisioning);
}

std::int32_t MIG_RemoveProvisioningPersistentStoreFile() {
  return removeStoreFile("MIG_RemoveProvisioningPersistentStoreFile",
                         qb::agent::kStoreSelectorProvisioning);
}

void MIG_ProfileRecompositeZEVForUser(OptionalString userName, std::int32_t userId,
                                      OptionalString profileUUID, AuthorizationRef authorization,
                                      bool installAtLogin, const Dictionary* information) {
  constexpr const char* kPrefix = "MIG_ProfileRecompositeZEVForUser";
  const std::string name(userName.value_or(""));
  logMessage(LogLevel::Debug, "%s for username = %s with uid = %d", kPrefix, orNull(name, userName),
             userId);
  const std::uint32_t port = GetZEVAgentPort();
  logMessage(LogLevel::Debug, "%s found agent port %d", kPrefix, static_cast<int>(port));
  if (port == 0) {
    return;
  }
  const Serialized info = serialize(information);
  logMessage(LogLevel::Debug, "%s inDictLength = %ld, inDictData = %s", kPrefix, info.length(),
             info.exists());
  const std::string_view sentName =
      (!userName || *userName == kQBComputerLevel) ? std::string_view() : *userName;
  AuthorizationExternalForm form{};
  std::span<const std::uint8_t> externalForm;
  if (authorization != nullptr) {
    const int converted = AuthorizationMakeExternalForm(authorization, &form);
    logMessage(LogLevel::Debug, "%s AuthorizationMakeExternalForm returned %d", kPrefix, converted);
    // A form that could not be made is not sent: the agent would only see garbage.
    if (converted == errAuthorizationSuccess) {
      externalForm = form;
    }
  } else {
    logMessage(LogLevel::Debug, "%s no auth ref provided", kPrefix);
  }
  const std::int32_t result =
      zevUsr_recompositeprofilewithinfo(port, externalForm, info.bytes(), userId, sentName,
                                        profileUUID.value_or(""), installAtLogin ? 1 : 0);
  if (result != 0) {
    logMessage(LogLevel::Failure, "%s returned %d", kPrefix, result);
  }
}

void UpdateProfilesFlagFile() {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return;
  }
  const std::int32_t result = zevUsr_updateprofilesflagfile(port);
  logMessage(LogLevel::Debug, "UpdateProfilesFlagFile returned %d", result);
}

bool MIG_UpdateManagedLoginwindowDict(OptionalString key, OptionalString second,
                                      OptionalString third, const Dictionary* settings) {
  std::int32_t status = -1;
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return false;
  }
  const Dictionary empty;
  const Serialized data = serialize(settings != nullptr ? settings : &empty);
  if (!data.data) {
    return false;
  }
  const std::int32_t result = zevUsr_updatemanagedloginwindowdict(
      port, data.bytes(), key.value_or(""), second.value_or(""), third.value_or(""), &status);
  if (result != 0) {
    logMessage(LogLevel::Failure, "MIG_UpdateManagedLoginwindowDict returned %d (%d)", status,
               result);
  }
  return result == 0 && status == 0;
}

bool MIG_CacheCloudRecordInfo(OptionalString fileName, const Dictionary* dictionary) {
  if (!fileName) {
    return false;
  }
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return false;
  }
  const Serialized data = serialize(dictionary);
  logMessage(LogLevel::Debug, "MIG_CacheCloudRecordInfo inDictLength = %ld, inDictData = %s",
             data.length(), data.exists());
  std::int32_t status = 0;
  const std::int32_t result = zevUsr_cachecldoudrecordinfo(port, data.bytes(), *fileName, &status);
  logMessage(LogLevel::Debug, "MIG_CacheCloudRecordInfo server returned result %d, status = %d",
             result, status);
  return result == 0 && status == 0;
}

namespace {

void flagRequest(const char* prefix, OptionalString path,
                 std::int32_t (*routine)(std::uint32_t, std::string_view, std::int32_t*)) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return;
  }
  const std::string text(path.value_or(""));
  logMessage(LogLevel::Debug, "%s calling on path = %s", prefix, orNull(text, path));
  std::int32_t status = 0;
  const std::int32_t result = routine(port, text, &status);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, status, result);
}

}  // namespace

void MIG_CloudConfigSetFlag(OptionalString flagFilePath) {
  flagRequest("MIG_CloudConfigSetFlag", flagFilePath, &zevUsr_cloudconfigsetflag);
}

void MIG_CloudConfigClearFlag(OptionalString flagFilePath) {
  flagRequest("MIG_CloudConfigClearFlag", flagFilePath, &zevUsr_cloudconfigclearflag);
}

void MIG_CloudConfigUserMustEnroll() {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return;
  }
  const std::int32_t result = zevUsr_cloudconfigneedsenroll(port);
  logMessage(LogLevel::Debug, "MIG_CloudConfigUserMustEnroll returned %d", result);
}

std::int32_t MIG_SetPasscodePolicy(std::string_view policyKey, OptionalString policyValue,
                                   OptionalString user, std::string_view payloadUUID) {
  const std::uint32_t port = GetZEVAgentPortPrivileged();
  logMessage(LogLevel::Debug, "MIG_SetPasscodePolicy found agent port %d", static_cast<int>(port));
  if (port == 0) {
    return 0;
  }
  std::int32_t status = 0;
  const std::int32_t result = zevUsr_setpasscodepolicy(port, policyKey, policyValue.value_or(""),
                                                       user.value_or(""), payloadUUID, &status);
  if (result != 0) {
    logMessage(LogLevel::Failure, "MIG_SetPasscodePolicy zevUsr_setpasscodepolicy returned %d",
               result);
  }
  logMessage(LogLevel::Debug, "MIG_SetPasscodePolicy zevUsr_setpasscodepolicy result = %d", status);
  return result != 0 ? result : status;
}

std::int32_t MIG_CloudConfiguration(const Dictionary* configuration,
                                    const Dictionary* authorization,
                                    std::optional<qb::plist::Data>* data,
                                    std::optional<JXError>* error) {
  constexpr const char* kPrefix = "MIG_CloudConfiguration";
  const std::uint32_t port = GetZEVAgentPortPrivileged();
  logMessage(LogLevel::Debug, "%s found agent port %d", kPrefix, static_cast<int>(port));
  if (port == 0) {
    return 0;
  }
  const Serialized config = serialize(configuration);
  logMessage(LogLevel::Debug, "%s config data len = %ld", kPrefix, config.length());
  const Serialized auth = serialize(authorization);
  logMessage(LogLevel::Debug, "%s auth data len = %d", kPrefix, static_cast<int>(auth.length()));
  if (!config.data || !auth.data) {
    logMessage(LogLevel::Failure, "%s empty data found", kPrefix);
    return -50;
  }
  ReplyBuffer resultData;
  ReplyBuffer archivedError;
  std::int32_t status = 0;
  const std::int32_t result = zevUsr_cloudconfiguration(port, config.bytes(), auth.bytes(),
                                                        &resultData, &archivedError, &status);
  if (result != 0) {
    logMessage(LogLevel::Failure, "%s zevUsr_cloudconfiguration returned %d", kPrefix, result);
    return result;
  }
  logMessage(LogLevel::Debug, "%s zevUsr_cloudconfiguration result = %d", kPrefix, status);
  if (data != nullptr) {
    logMessage(LogLevel::Debug, "%s zevUsr_cloudconfiguration returned data length = %d", kPrefix,
               static_cast<int>(resultData.size()));
    *data = qb::plist::Data(resultData.bytes);
  }
  if (error != nullptr) {
    logMessage(LogLevel::Debug, "%s zevUsr_cloudconfiguration returned error data length = %d",
               kPrefix, static_cast<int>(archivedError.size()));
    if (!archivedError.bytes.empty()) {
      std::optional<qb::archive::Object> decoded = QB_UnarchiveSecureObject(
          archivedError.bytes, qb::archive::ClassList{&qb::archive::ObjectClass::error()});
      if (const JXError* decodedError = decoded ? decoded->asError() : nullptr) {
        logMessage(LogLevel::Debug,
                   "%s zevUsr_cloudconfiguration returned error: %ld (%s) domain = %s", kPrefix,
                   static_cast<long>(decodedError->code()),
                   decodedError->localizedDescription().c_str(), decodedError->domain().c_str());
        qb::setError(error, *decodedError);
      }
    }
  }
  return status;
}

std::int32_t MIG_CloudConfigSkipEnrollment() {
  std::int32_t status = -1;
  const std::uint32_t port = GetZEVAgentPortPrivileged();
  if (port != 0) {
    const std::int32_t result = zevUsr_cloudconfigskipenroll(port, &status);
    if (result != 0) {
      logMessage(LogLevel::Failure, "zevUsr_cloudconfigskipenroll returned %d", result);
      status = -1;
    }
  }
  logMessage(LogLevel::Debug,
             "MIG_CloudConfigSkipEnrollment zevUsr_cloudconfigskipenroll result = %d", status);
  return status;
}
