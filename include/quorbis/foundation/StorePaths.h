/// \file The library's persistent state under "/var/db/Quorbis": the agent's store folder "Store"
/// and the hint flag files and cached dictionaries of the settings folder "Settings".
///
/// Every path here is the system's path ("/var/db/Quorbis/..."), not yet resolved under the
/// file-system root: resolve it (`QBCopyFileSystemRoot`) before opening it yourself. Functions that
/// take such a path and touch files, `ZEVExtensions::writeToFile` and the agent's flag requests
/// included, resolve it themselves, so a resolved path must not be passed to them (the root would
/// be applied twice).
///
/// Flag files carry no data, only their existence counts. Dictionary files are property lists in
/// any form, written by the agent.
#pragma once

#include <quorbis/foundation/Export.h>

#include <string>

/// The store folder, "/var/db/Quorbis/Store". The first call in the process also makes sure the
/// folder exists, under the file-system root, as a protected data vault labelled "QuorbisPrivate"
/// (created with mode 0700, or converted when it exists without the label); failures are logged
/// and the path is returned all the same. The parent folder is not created. Thread-safe.
QB_EXPORT std::string QB_CreatePersistentStoreDirectory();

/// ".profilesAreInstalled": at least one configuration profile is installed.
QB_EXPORT std::string QB_ProfilesAreInstalledHintFlagFileLocation();
/// ".passcodePolicesAreInstalled" (spelled so on disk): passcode policies from profiles apply.
QB_EXPORT std::string QB_PasscodePoliciesAreInstalledHintFlagFileLocation();
/// ".profileChangeNeedsRestart": a profile change takes effect only after a restart.
QB_EXPORT std::string QB_StartupProfileChangeNeedsRestartHintFlagFileLocation();
/// ".cloudConfigHasActivationRecord": an activation record was fetched.
QB_EXPORT std::string QB_CloudConfigHasActivationRecordHintFlagFileLocation();
/// ".cloudConfigNoActivationRecord": the fetch found no activation record.
QB_EXPORT std::string QB_CloudConfigNoActivationRecordHintFlagFileLocation();
/// ".cloudConfigRecordFound": the cached activation record (a dictionary).
QB_EXPORT std::string QB_CloudConfigRecordFoundCacheFileLocation();
/// ".cloudConfigRecordNotFound": the service has no record for this device.
QB_EXPORT std::string QB_CloudConfigRecordNotFoundHintFlagFileLocation();
/// ".cloudConfigProfileObtained": the enrollment profile was obtained.
QB_EXPORT std::string QB_CloudConfigRecordObtainedHintFlagFileLocation();
/// ".cloudConfigProfileInstalled": the enrollment profile was installed; holds the installation
/// information (a dictionary).
QB_EXPORT std::string QB_CloudConfigRecordInstalledHintFlagFileLocation();
/// ".cloudConfigUserSkippedEnrollment": the user skipped enrollment.
QB_EXPORT std::string QB_CloudConfigUserSkippedEnrollmentFlagFileLocation();
/// ".setupConfiguration": the setup assistant's configuration (a dictionary).
QB_EXPORT std::string QB_CloudConfigSetupConfigurationFileLocation();
/// ".setupUser": the setup user's information (a dictionary).
QB_EXPORT std::string QB_CloudConfigUSetupUserFileLocation();
