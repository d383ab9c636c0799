/*
 * Composes the preference payloads of installed profiles into one property list per domain and
 * brings the managed preferences folder into line with the result. After the request's checks, the
 * device's domains and then the user's are read from the profile source, composed, written and
 * settled, all under one lock. Unless everything is marked changed, only the reported domains are
 * touched. Settling comes last, so a failed write leaves the changes marked for the next run.
 * Notifications go out only after the files are done.
 */
#include "Recomposition.h"

#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <numeric>
#include <set>
#include <string>

#include "AgentFolders.h"
#include "foundation/log/Log.h"

namespace qb::agentd {
namespace {

using platform::fs::SafeFolder;

constexpr std::string_view kComputerLevel = "_computerlevel";
constexpr std::string_view kPlistSuffix = ".plist";
// Managed-preference files are ours; one larger than this is not.
constexpr std::size_t kMaxPreferenceFileBytes = 16 * 1024 * 1024;

// Recompositions rewrite shared folders: one at a time.
std::mutex& recompositionMutex() {
  static std::mutex mutex;
  return mutex;
}

// Sort key for the merge order. The fallback lies far below real dates; zero would not do, since
// it would rank an undated profile after one dated before the reference date.
double installationTime(const plist::Dictionary& profile) {
  const plist::Value* date = profile.find("installationDate");
  if (date != nullptr && date->isDate()) return date->asDate()->secondsSinceReference;
  return -1e300;  // undated records count as the oldest
}

// Merges key by key, so a later contribution wins for single keys and not for the whole domain:
// {A=1, B=2} followed by {B=3} leaves {A=1, B=3}. The domain's entry is created even when each key
// is skipped; composeManagedPreferences drops such empty entries at the end.
void contribute(ComposedPreferences& out, std::string_view domain, const plist::Dictionary& keys,
                bool skipPayloadKeys) {
  auto it = out.find(domain);
  if (it == out.end()) it = out.emplace(std::string(domain), plist::Dictionary{}).first;
  for (const auto& entry : keys) {
    if (skipPayloadKeys && !QBIsPreferencePayloadSetting(entry.key)) continue;
    it->second.set(entry.key, entry.value);
  }
}

// Calls `visit(domain, keys, payloadKeys)` for what each payload of `profile` contributes, in
// payload order; with `payloadKeys` the keys beginning with "Payload" are to be left out.
template <typename Visit>
void forEachContribution(const plist::Dictionary& profile, Visit&& visit) {
  const plist::Array* payloads = profile.getArray("PayloadContent");
  if (payloads == nullptr) return;
  for (const plist::Value& item : *payloads) {
    const plist::Dictionary* payload = item.asDictionary();
    if (payload == nullptr) continue;
    const std::string* type = payload->getString("PayloadType");
    if (type == nullptr) continue;
    // A custom payload maps domain names to dictionaries of pure settings, so their keys pass
    // unfiltered. In the other branch the payload is itself the settings dictionary, with its own
    // "Payload" keys mixed in, which is why that call asks for them to be left out.
    if (*type == kQBCustomPreferencesPayloadType) {
      const plist::Dictionary* content = payload->getDictionary("PayloadContent");
      if (content == nullptr) continue;
      for (const auto& domain : *content) {
        const plist::Dictionary* keys = domain.value.asDictionary();
        // The domain becomes a file name in writeDomains, so a key that fails the name check is
        // dropped here.
        if (keys == nullptr || !QBIsPreferenceDomainName(domain.key)) continue;
        visit(std::string_view(domain.key), *keys, false);
      }
    } else if (QBPayloadTypeNamesPreferenceDomain(*type)) {
      visit(std::string_view(*type), *payload, true);
    }
  }
}

// Writes `composed` into `folder` and removes the files of the changed domains it no longer holds
// (of every domain, when everything changed). Unchanged files are left alone, so a recomposition
// that changes nothing writes nothing.
bool writeDomains(const SafeFolder& folder, const ComposedPreferences& composed,
                  const ChangedDomains& changed, const std::string& where) {
  bool ok = true;
  for (const auto& [domain, keys] : composed) {
    const std::string name = domain + std::string(kPlistSuffix);
    const auto xml = plist::writeXml(plist::Value(keys));
    if (!xml) {
      logMessage(LogLevel::Failure, "agentd: recomposition: %s in %s cannot be written: %s",
                 domain.c_str(), where.c_str(), xml.error().description().c_str());
      continue;
    }
    const auto existing = folder.readFile(name, kMaxPreferenceFileBytes);
    // A failed read, or one that yields no contents, falls through to the write.
    if (existing && *existing && **existing == *xml) continue;
    if (auto written = folder.writeFileAtomically(name, *xml, 0644); !written) {
      logMessage(LogLevel::Error, "agentd: recomposition: %s in %s failed: %s", domain.c_str(),
                 where.c_str(), written.error().message().c_str());
      // The loop goes on with the other domains, but the false result keeps the caller from
      // settling, so the whole set is composed again next time.
      ok = false;
    }
  }
  auto removeStale = [&](const std::string& file) {
    if (auto removed = folder.removeFile(file); !removed) {
      logMessage(LogLevel::Error, "agentd: recomposition: stale %s in %s stays: %s", file.c_str(),
                 where.c_str(), removed.error().message().c_str());
      ok = false;
    }
  };
  if (!changed.all) {
    for (const std::string& domain : changed.domains) {
      // A changed domain missing from the composition has no settings left. With a and b changed
      // and only a composed, b's file is removed and the files of unchanged domains are not looked
      // at.
      if (composed.count(domain) == 0) removeStale(domain + std::string(kPlistSuffix));
    }
    return ok;
  }
  // When everything changed there is no list of domains to go by, so leftovers can only be found
  // by listing the folder.
  const auto files = folder.regularFiles();
  if (!files) {
    logMessage(LogLevel::Error, "agentd: recomposition: %s cannot be listed: %s", where.c_str(),
               files.error().message().c_str());
    return false;
  }
  for (const std::string& file : *files) {
    // Names of six characters or fewer have no domain before the suffix. Testing the length first
    // also keeps the unsigned subtraction from wrapping around.
    if (file.size() <= kPlistSuffix.size() ||
        file.compare(file.size() - kPlistSuffix.size(), kPlistSuffix.size(), kPlistSuffix) != 0) {
      continue;
    }
    const std::string_view domain(file.data(), file.size() - kPlistSuffix.size());
    // Files whose names are not valid domain names are left in place.
    if (!QBIsPreferenceDomainName(domain) || composed.count(domain) != 0) continue;
    removeStale(file);
  }
  return ok;
}

// The managed preferences of one user (or the device) as far as they changed: every domain, or
// the changed domains composed from the profiles that contribute to them.
struct Composition {
  ChangedDomains changed;
  ComposedPreferences composed;

  // With "all" set the domain list carries no meaning, so an empty list counts as no change only
  // without it.
  bool nothingChanged() const { return !changed.all && changed.domains.empty(); }
};

Expected<Composition, std::error_code> composeChanges(ProfileSource& profiles,
                                                      std::string_view guid) {
  // The changes must be read before the profiles. A profile installed in between is then composed
  // now and stays marked beyond the generation read here; in the reverse order a change could be
  // settled that was never composed.
  auto changed = profiles.changedDomains(guid);
  if (!changed) return Unexpected(changed.error());
  Composition composition{std::move(*changed), {}};
  if (composition.nothingChanged()) return composition;
  auto records = composition.changed.all
                     ? profiles.profilesForUser(guid)
                     : profiles.profilesForDomains(guid, composition.changed.domains);
  if (!records) return Unexpected(records.error());
  composition.composed = composeManagedPreferences(*records);
  // Those other domains may also be incomplete here: if only a changed, a profile that sets just b
  // need not have been read, and writing b would lose its keys.
  if (!composition.changed.all) {
    // The profiles read may set other domains too; those did not change.
    std::erase_if(composition.composed, [&](const auto& entry) {
      return composition.changed.domains.count(entry.first) == 0;
    });
  }
  return composition;
}

// Once the files are written, what was read is composed; a settling that fails only costs the
// next recomposition the same work again.
void settle(ProfileSource& profiles, std::string_view guid, const ChangedDomains& changed) {
  if (auto settled = profiles.settleChangedDomains(guid, changed); !settled) {
    logMessage(LogLevel::Failure, "agentd: recomposition: changes of %s stay marked: %s",
               std::string(guid).c_str(), settled.error().message().c_str());
  }
}

std::int32_t recomposeDevice(ProfileSource& profiles) {
  auto composition = composeChanges(profiles, kComputerLevel);
  if (!composition) {
    logMessage(LogLevel::Error, "agentd: recomposition: device profiles cannot be read: %s",
               composition.error().message().c_str());
    return kFileStatusFailed;
  }
  if (composition->nothingChanged()) return 0;
  // The device's files lie directly in this folder, a user's in a subfolder of it.
  auto folder = openAgentFolder(kManagedPreferencesPath);
  if (!folder) {
    logMessage(LogLevel::Error, "agentd: recomposition: managed preferences folder unusable: %s",
               folder.error().message().c_str());
    return kFileStatusFailed;
  }
  if (!writeDomains(*folder, composition->composed, composition->changed, "the device")) {
    return kFileStatusFailed;
  }
  settle(profiles, kComputerLevel, composition->changed);
  return 0;
}

// Profiles are read and settled by GUID, but the folder bears the short name. That name becomes a
// path component, so it must have passed the plain-name check before this call.
std::int32_t recomposeUser(ProfileSource& profiles, const std::string& shortName,
                           const AccountIdentity& account) {
  auto composition = composeChanges(profiles, account.guid);
  if (!composition) {
    logMessage(LogLevel::Error, "agentd: recomposition: profiles of %s cannot be read: %s",
               shortName.c_str(), composition.error().message().c_str());
    return kFileStatusFailed;
  }
  if (composition->nothingChanged()) return 0;
  const ComposedPreferences& composed = composition->composed;
  auto parent = openAgentFolder(kManagedPreferencesPath);
  if (!parent) {
    logMessage(LogLevel::Error, "agentd: recomposition: managed preferences folder unusable: %s",
               parent.error().message().c_str());
    return kFileStatusFailed;
  }
  // The folder is created only when there is something to put in it.
  auto folder = parent->openFolder(
      shortName, composed.empty() ? platform::fs::Missing::Fail : platform::fs::Missing::Create,
      0755);
  if (!folder) {
    // Without a folder there are no stale files to remove, so an empty composition is already in
    // place and can be settled.
    if (composed.empty() && folder.error() == std::errc::no_such_file_or_directory) {
      settle(profiles, account.guid, composition->changed);
      return 0;
    }
    logMessage(LogLevel::Error, "agentd: recomposition: folder of %s unusable: %s",
               shortName.c_str(), folder.error().message().c_str());
    return kFileStatusFailed;
  }
  if (!writeDomains(*folder, composed, composition->changed, shortName)) {
    return kFileStatusFailed;
  }
  // A folder left without files goes; one that still holds the user's other domains stays.
  if (composed.empty()) {
    (void)parent->removeEmptyFolder(shortName);
  }
  settle(profiles, account.guid, composition->changed);
  return 0;
}

}  // namespace

// Sorts indices instead of copying profiles. Later installations overwrite earlier ones, and the
// stable sort keeps the given order for equal or missing dates. Profiles with times 20, none and
// 10 are merged in the order 1, 2, 0, so the first one wins conflicts.
ComposedPreferences composeManagedPreferences(const std::vector<plist::Dictionary>& profiles) {
  std::vector<std::size_t> order(profiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return installationTime(profiles[a]) < installationTime(profiles[b]);
  });

  ComposedPreferences out;
  for (const std::size_t index : order) {
    forEachContribution(profiles[index],
                        [&](std::string_view domain, const plist::Dictionary& keys,
                            bool payloadKeys) { contribute(out, domain, keys, payloadKeys); });
  }
  for (auto it = out.begin(); it != out.end();) {
    // A domain left without keys must go, or writeDomains would write an empty file instead of
    // removing the old one.
    it = it->second.empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

// Shares its walk with the composition, so both agree on which payloads count. A domain is listed
// even if its payload holds only keys that composing leaves out.
DomainSet preferenceDomainsOf(const plist::Dictionary& profile) {
  DomainSet domains;
  forEachContribution(profile, [&](std::string_view domain, const plist::Dictionary&, bool) {
    if (domains.find(domain) == domains.end()) domains.emplace(domain);
  });
  return domains;
}

std::int32_t recomposeManagedPreferences(const RecompositionServices& services,
                                         const RecompositionRequest& request) {
  const bool device = request.userName.empty() || request.userName == kComputerLevel;
  const std::string who = device ? std::string(kComputerLevel) : request.userName;
  if (services.profiles == nullptr) return kFileStatusFailed;

  std::optional<AccountIdentity> account;
  if (!device) {
    if (!platform::fs::isPlainName(request.userName)) {
      logMessage(LogLevel::Failure, "agentd: recomposition refused: \"%s\" is no user name",
                 request.userName.substr(0, 256).c_str());
      return kFileStatusBadRequest;
    }
    if (services.lookupUser) account = services.lookupUser(request.userName);
    if (!account) {
      logMessage(LogLevel::Failure, "agentd: recomposition refused: no user named \"%s\"",
                 request.userName.c_str());
      return kFileStatusBadRequest;
    }
  }
  // The device test comes first because the account is empty for the device; for a user, the
  // lookup above has guaranteed it.
  if (request.callerUid != 0 && (device || account->uid != request.callerUid)) {
    logMessage(LogLevel::Failure,
               "agentd: recomposition for %s refused: uid %u may recompose only its own account",
               who.c_str(), static_cast<unsigned>(request.callerUid));
    return kFileStatusNotPermitted;
  }

  std::int32_t status = 0;
  {
    // The lock ends with this block, before the callbacks below are called.
    std::lock_guard lock(recompositionMutex());
    // The device is brought up to date for a user's request too, and a failure there stops the
    // user's part.
    status = recomposeDevice(*services.profiles);
    if (status == 0 && account) status = recomposeUser(*services.profiles, who, *account);
  }
  if (status != 0) return status;
  logMessage(LogLevel::Debug, "agentd: managed preferences of %s recomposed for profile %s",
             who.c_str(), request.profileUUID.c_str());

  // A set, so that a user who recomposes their own account, and is added both as account and as
  // caller, is notified once.
  std::set<uid_t> uids;
  if (account) {
    uids.insert(account->uid);
  } else if (services.loggedInUsers) {
    for (const uid_t uid : services.loggedInUsers()) uids.insert(uid);
  }
  // Only the super-user speaks for another uid.
  if (request.callerUid != 0) {
    uids.insert(request.callerUid);
  } else if (request.requestUid >= 0) {
    // A negative value names nobody; the test keeps it from turning into a large unsigned uid.
    uids.insert(static_cast<uid_t>(request.requestUid));
  }
  // Reached also when nothing had changed, since that counts as success.
  if (services.post) {
    for (const uid_t uid : uids) {
      services.post(kPreferencesChangedNotification,
                    plist::Dictionary{{"ProfileUserUID", std::to_string(uid)},
                                      {"ProfileUUID", request.profileUUID}});
    }
  }
  return 0;
}

}  // namespace qb::agentd
