#include "ui/Main/session_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/pci.h"
#include "session/backend_session.h"

namespace ktx {
namespace {

// A backend that could not be opened: the driver fails with the backend's reason.
TEST(SessionDriverTest, WithoutBackend) {
  session::BackendResult unopened;
  unopened.error = "no PCI bus in /sys/bus/pci/devices";
  SessionDriver driver(std::move(unopened));
  uint32_t code = 7;
  EXPECT_FALSE(driver.Open(&code));
  EXPECT_EQ(driver.DescribeOpenFailure(code), std::string("no PCI bus in /sys/bus/pci/devices"));
  EXPECT_FALSE(driver.backend().IsOpen());
  uint32_t value = 0;
  EXPECT_FALSE(driver.backend().PortRead(kPciDataPort, &value, 4));
}

// The emulated machine opens and closes with the window, and says nothing of this
// machine's rights.
TEST(SessionDriverTest, TheEmulatedMachineOpensAndCloses) {
  SessionDriver driver(session::CreateBackend("sim"), "not root");
  ASSERT_NE(driver.session(), nullptr);
  EXPECT_FALSE(driver.backend().IsOpen());
  uint32_t code = 7;
  ASSERT_TRUE(driver.Open(&code));
  EXPECT_TRUE(driver.backend().IsOpen());
  EXPECT_EQ(driver.Warning(), "");
  driver.Close();
  EXPECT_FALSE(driver.backend().IsOpen());
}

}  // namespace
}  // namespace ktx
