/*
 * Checks that the provisioning state root is the data path, trimmed of surrounding whitespace
 * including a non-breaking space, with "state" appended. Drive-letter paths come out with
 * backslashes and others with forward slashes, and blank input gives an empty root.
 */
#include "actions/state_root.h"

#include <gtest/gtest.h>

namespace vostrel::actions {
namespace {

TEST(StateRootTest, TrimmedDataPathJoinedWithState) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Program Files\\Vostrel\\data", "C:\\Program Files\\Vostrel\\data\\state"},
      {" D:\\x\\ \n", "D:\\x\\state"},
      {"\u00a0D:/x", "D:\\x\\state"},
      {"/var/lib/vostrel/data", "/var/lib/vostrel/data/state"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [dataPath, want] : cases) {
    EXPECT_EQ(actionProvisioningStateRoot(dataPath), want) << dataPath;
  }
}

}  // namespace
}  // namespace vostrel::actions
