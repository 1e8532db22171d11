// The Wine test executable's entry: with --idle it only stays alive, as a
// process running under a chosen executable name for discovery tests.
#include <gtest/gtest.h>

#include <cstring>

#include "win32.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
