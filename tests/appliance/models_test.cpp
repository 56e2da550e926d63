/*
 * Checks that AgentActionTask::FromJson copies the known keys, ignores unknown ones, and truncates
 * a fractional timeout (12.9 gives 12). A field of the wrong type falls back to its default: an
 * object for configuration, 0 for timeout, and empty strings for the names.
 */
#include "appliance/models.h"

#include <gtest/gtest.h>

namespace vostrel::models {
namespace {

TEST(AgentActionTaskTest, ReadsKnownKeysAndToleratesOthers) {
  auto t = AgentActionTask::FromJson(Json::parse(
      R"({"action_uuid":"u1","action_type":"file","action_name":"read",
          "configuration":{"path":"C:\\x"},"timeout":12.9,"extra":1})"));
  EXPECT_EQ(t.ActionUUID, "u1");
  EXPECT_EQ(t.ActionType, "file");
  EXPECT_EQ(t.ActionName, "read");
  EXPECT_EQ(t.Configuration["path"], "C:\\x");
  EXPECT_EQ(t.Timeout, 12);

  auto empty = AgentActionTask::FromJson(Json::parse(R"({"configuration":[1],"timeout":"5"})"));
  EXPECT_TRUE(empty.Configuration.is_object());
  EXPECT_EQ(empty.Timeout, 0);
  EXPECT_EQ(empty.ActionUUID, "");
}

}  // namespace
}  // namespace vostrel::models
