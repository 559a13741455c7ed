// gtest main with a QApplication, so window tests run headless by default, or on a real
// display server of their own when QV_TEST_DISPLAY asks for one (tests/support/DisplayServer.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/DisplayServer.h"

int main(int argc, char **argv) {
  // The servers outlive the application: Qt ends the process when its display goes away.
  const std::unique_ptr<TestDisplay> display = StartTestDisplay();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
