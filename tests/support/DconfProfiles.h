// Reading back what a root's dconf profiles give a session, with the real dconf and GSettings.
#pragma once

#include <quorbis/foundation/ProcessSpawn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qb::testing {

/// The root's dconf profile `name` as a file a program outside the root can be given: each
/// "system-db:NAME" becomes a "file-db:" of the root's database NAME, and "user-db:" lines stay
/// (they are what a lock keeps from being written). Returns the written file's path.
inline std::filesystem::path translatedDconfProfile(const std::filesystem::path& root,
                                                    const std::string& name) {
  std::ifstream in(root / "etc/dconf/profile" / name);
  std::string translated;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("system-db:", 0) == 0) {
      translated += "file-db:" + (root / "etc/dconf/db" / line.substr(10)).string() + "\n";
    } else if (line.rfind("user-db:", 0) == 0) {
      translated += line + "\n";
    }
  }
  const std::filesystem::path file = root / (name + ".translated-profile");
  writeFile(file, translated);
  return file;
}

/// What `program` (dconf, gsettings) prints with `arguments` in a session of the root's dconf
/// profile `profile`; HOME is the root, so no user database of the machine's is read.
inline std::string inDconfSession(const std::filesystem::path& root, const std::string& profile,
                                  const std::string& program, std::vector<std::string> arguments,
                                  std::vector<std::string> environment = {}) {
  qb::process::SpawnOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.environment.push_back("DCONF_PROFILE=" + translatedDconfProfile(root, profile).string());
  options.environment.push_back("HOME=" + root.string());
  auto ran = qb::process::runCapturingOutput(options, 1 << 20);
  EXPECT_TRUE(ran && ran->exitStatus == 0) << program;
  return ran ? ran->output : std::string();
}

}  // namespace qb::testing
