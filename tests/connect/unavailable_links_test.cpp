/*
 * Checks that the SocketCAN and EtherCAT entry points report themselves unavailable, and which log
 * records each call leaves. SocketCAN calls fail or return empty results with fixed messages and
 * levels, while EtherCAT calls log only when given a non-null pointer.
 */
#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;

TEST(UnavailableLinks, SocketcanReportsUnavailable) {
  LogCapture cap;
  EXPECT_FALSE(is_socketcan_available());
  // Both inits return -1 even with a null port name, and each leaves one Error record.
  EXPECT_EQ(init_socketcan_can("can0", 1000000), -1);
  EXPECT_EQ(init_socketcan_canfd(nullptr, 1000000, 5000000), -1);
  close_socketcan();
  // Listing still hands back a list object, empty with null devices, which must be released;
  // freeing null is accepted as well.
  CSocketcanDeviceList* list = list_socketcan_devices();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->devices, nullptr);
  free_socketcan_device_list(list);
  free_socketcan_device_list(nullptr);

  auto recs = cap.records();
  // The two failed inits log at Error and two later calls among close, list and free log at Debug,
  // all with one message and one target.
  ASSERT_EQ(recs.size(), 4u);
  const Level expected[] = {Level::Error, Level::Error, Level::Debug, Level::Debug};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].level, expected[i]) << i;
    EXPECT_EQ(recs[i].message, "SocketCAN is only available on Linux");
    EXPECT_EQ(recs[i].target, "qz_nimbal_sdk::modbus::modbus_c::connection_socketcan");
  }
}

TEST(UnavailableLinks, EthercatLogsOnlyForNonNull) {
  LogCapture cap;
  // Null pointers leave no record; each of the five non-null calls leaves one Error record, and
  // reserve, start loop and stop loop share a message.
  ethercat_start_dfu(nullptr);
  ethercat_reserve_master(nullptr);
  EXPECT_TRUE(cap.records().empty());
  int dummy = 0;
  ethercat_reserve_master(&dummy);
  ethercat_setup_sdo(&dummy);
  ethercat_start_loop(&dummy);
  ethercat_stop_loop(&dummy);
  ethercat_start_dfu(&dummy);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].message, "EtherCAT is only supported on Linux with the 'ethercat' feature enabled");
  EXPECT_EQ(recs[1].message, "EtherCAT SDO setup is only supported on Linux with the 'ethercat' feature enabled");
  EXPECT_EQ(recs[2].message, recs[0].message);
  EXPECT_EQ(recs[3].message, recs[0].message);
  EXPECT_EQ(recs[4].message, "EtherCAT DFU is only supported on Linux with the 'ethercat' feature enabled");
  for (const auto& r : recs) {
    EXPECT_EQ(r.level, Level::Error);
    EXPECT_EQ(r.target, "qz_nimbal_sdk::modbus::modbus_c::connection_autodetect");
  }
}

TEST(PortListing, ListAvailablePortsReturns) {
  LogCapture cap;
  list_available_ports();
  // Whatever the machine has, the enumeration is reported and nothing fails.
  for (const auto& r : cap.records()) EXPECT_NE(r.level, Level::Error) << r.message;
}
