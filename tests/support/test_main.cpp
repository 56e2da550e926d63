#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/helper_mode.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (vostrel::testing::RunHelperIfRequested(argc, argv, exitCode)) return exitCode;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
