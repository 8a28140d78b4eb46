// The client's tests run as a module would: ClientLock exists from before the
// first test to after the last.
#include <gtest/gtest.h>

#include "simbus/client_module.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  SimBusClientAttach();
  const int result = RUN_ALL_TESTS();
  SimBusClientDetach();
  return result;
}
