// The machine's identity: the super-user's setting first, then the firmware's product UUID, then
// the machine id, always in the canonical upper-case form.
#include <quorbis/foundation/HostIdentity.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::testing {
namespace {

TEST(HostIdentity, CanonicalFormIsUpperCaseWithDashes) {
  EXPECT_EQ(QBCanonicalUUIDString(" 2b0d6f3c-1e57-4a2b-9c7d-5f00a1b2c3d4\n"),
            "2B0D6F3C-1E57-4A2B-9C7D-5F00A1B2C3D4");
  EXPECT_EQ(QBCanonicalUUIDString("2b0d6f3c1e574a2b9c7d5f00a1b2c3d4"),
            "2B0D6F3C-1E57-4A2B-9C7D-5F00A1B2C3D4");
  for (const char* bad :
       {"", "2b0d6f3c-1e57-4a2b-9c7d-5f00a1b2c3d", "2b0d6f3c-1e57-4a2b-9c7d5-f00a1b2c3d4",
        "zb0d6f3c-1e57-4a2b-9c7d-5f00a1b2c3d4"}) {
    EXPECT_EQ(QBCanonicalUUIDString(bad), std::nullopt) << bad;
  }
}

TEST(HostIdentity, SourcesAreTriedInOrder) {
  TempRoot root("qbhi");
  EXPECT_EQ(QBCopyHardwareUUID(), std::nullopt);

  writeFile(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(QBCopyHardwareUUID(), "01234567-89AB-CDEF-0123-456789ABCDEF");

  // Firmware placeholders do not name a machine.
  writeFile(root / "sys/class/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000\n");
  EXPECT_EQ(QBCopyHardwareUUID(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  writeFile(root / "sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f384d32\n");
  EXPECT_EQ(QBCopyHardwareUUID(), "4C4C4544-0042-3510-8052-B4C04F384D32");

  const auto setting = root / "etc/quorbis/host-uuid";
  writeFile(setting, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(QBCopyHardwareUUID(), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

  // A setting anyone else could have written does not count.
  ASSERT_EQ(::chmod(setting.c_str(), 0666), 0);
  EXPECT_EQ(QBCopyHardwareUUID(), "4C4C4544-0042-3510-8052-B4C04F384D32");
  ASSERT_EQ(::chmod(setting.c_str(), 0644), 0);
  ASSERT_EQ(::chown(setting.c_str(), 1, 1), 0);
  EXPECT_EQ(QBCopyHardwareUUID(), "4C4C4544-0042-3510-8052-B4C04F384D32");
}

}  // namespace
}  // namespace qb::testing
