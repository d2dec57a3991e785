/*
 * Checks how the device registry finds devices by MN and decides which connection serves an MN.
 * The device side is fixed when the manager is built, with the first device of an MN standing for
 * it. The connection side changes through two separate records: registrations, which take
 * precedence, and reports, where the latest reporter counts. ClearClient removes what a leaving
 * connection still holds in them. The last test compares the registry's own merging of table and
 * device settings with mergeConfig.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "station/model/merge_config.h"
#include "station/server/device_mgr.h"
#include "station/server/tcp_client.h"

namespace hj::station {
namespace {

// Sets only the two fields that the lookups use: the device id and, as CustomId, the MN.
Device Dev(std::string id, std::string mn) {
  Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(mn);
  return d;
}

// The socket is never opened. These clients serve as identities, and the tests compare the
// pointers.
TcpClientPtr Client(std::string id) {
  return TcpClient::newClient(Context(), nullptr, std::move(id), asio::ip::tcp::socket(IoContext()),
                              4096, nullptr)
      .value();
}

using Ids = std::vector<std::string_view>;

class DeviceMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing has to start before the manager is built, because the message about duplicate MNs
    // is logged during construction.
    logs = testing::CaptureLogs();
    // The order matters: D1 comes first and so represents X, while D3 sits between the devices of
    // X to show that grouping doesn't need neighbours.
    mgr = DeviceMgr::NewDeviceMgr(Context().WithGroup("grp"),
                                  {Dev("D1", "X"), Dev("D2", "X"), Dev("D3", "Y"), Dev("D4", "X")});
  }
  std::shared_ptr<testing::LogCapture> logs;
  std::shared_ptr<DeviceMgr> mgr;
  TcpClientPtr c1 = Client("c1"), c2 = Client("c2");
};

TEST_F(DeviceMgrTest, FixedLookups) {
  const DeviceList* x = mgr->GetDevices("X");
  // An unknown MN gives a null pointer rather than an empty list, so the result must be checked
  // before it is used.
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->size(), 3u);
  EXPECT_EQ((*x)[0]->Id, "D1");
  EXPECT_EQ((*x)[1]->Id, "D2");
  EXPECT_EQ((*x)[2]->Id, "D4");
  EXPECT_EQ(mgr->GetDevices("Z"), nullptr);
  EXPECT_EQ(mgr->GetDevices(" X"), nullptr);  // callers trim
  ASSERT_NE(mgr->GetDevice("X"), nullptr);
  EXPECT_EQ(mgr->GetDevice("X")->Id, "D1");
  EXPECT_EQ(mgr->GetCustomId("D1"), "X");
  EXPECT_EQ(mgr->GetCustomId("D3"), "Y");
  EXPECT_EQ(mgr->GetCustomId("D2"), std::nullopt);  // not the first device of X
}

TEST_F(DeviceMgrTest, DuplicateMnLoggedOnceWithLaterDevices) {
  auto recs = logs->Find("存在多个资产标识对应自定义标识");
  ASSERT_EQ(recs.size(), 1u);
  // D1 is left out because it keeps the MN; only the devices after it are named. Y has a single
  // device and doesn't appear.
  EXPECT_EQ(recs[0]["msg"], "存在多个资产标识对应自定义标识, map[X:[D2 D4]]");
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["group"], "grp");
}

TEST_F(DeviceMgrTest, ReportTrimsSkipsEmptyAndRejectsBadInput) {
  EXPECT_TRUE(mgr->Report(c1, Ids{" X "}).ok());
  EXPECT_EQ(mgr->GetClient("X"), c1);
  // An empty id inside a list is skipped and the call succeeds, so c1 stays the reporter. An empty
  // list, just below, is an error.
  EXPECT_TRUE(mgr->Report(c2, Ids{""}).ok());
  EXPECT_EQ(mgr->GetClient("X"), c1);
  auto st = mgr->Report(c1, Ids{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "设备列表为空");
  st = mgr->Report(nullptr, Ids{"X"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "客户端连接为 nil");
  EXPECT_EQ(mgr->ClearClient(nullptr).error().message(), "客户端连接为 nil");
  EXPECT_EQ(mgr->Register(nullptr, Ids{"X"}).error().message(), "客户端连接为 nil");
  EXPECT_EQ(mgr->Register(c1, Ids{}).error().message(), "设备列表为空");
}

TEST_F(DeviceMgrTest, LastReporterWinsAndClearForgetsIt) {
  ASSERT_TRUE(mgr->Report(c1, Ids{"X"}).ok());
  ASSERT_TRUE(mgr->Report(c2, Ids{"X"}).ok());
  EXPECT_EQ(mgr->GetClient("X"), c2);
  EXPECT_EQ(mgr->GetClient(" X "), c2);
  ASSERT_TRUE(mgr->ClearClient(c2).ok());
  // Only the latest reporter is kept per MN. Once c2 is gone, X has no connection until c1 reports
  // again.
  EXPECT_EQ(mgr->GetClient("X"), nullptr);  // c1 is not remembered
  ASSERT_TRUE(mgr->Report(c1, Ids{"X"}).ok());
  EXPECT_EQ(mgr->GetClient("X"), c1);
  EXPECT_EQ(mgr->GetClient("  "), nullptr);
}

TEST_F(DeviceMgrTest, RegistrationWinsOverReport) {
  ASSERT_TRUE(mgr->Register(c1, Ids{" X", ""}).ok());
  ASSERT_TRUE(mgr->Report(c2, Ids{"X"}).ok());
  // The registration wins although c2 reported later.
  EXPECT_EQ(mgr->GetClient("X"), c1);
  EXPECT_EQ(mgr->GetClientByDeviceId("D1"), c1);
  EXPECT_EQ(mgr->GetClientByDeviceId("D2"), nullptr);   // no MN mapping for later devices
  EXPECT_EQ(mgr->GetClientByDeviceId(" D1"), nullptr);  // looked up untrimmed
  EXPECT_EQ(mgr->GetClientByDeviceId(" "), nullptr);
  mgr->UnRegister(Ids{"X "});
  // The report was recorded while the registration hid it, so c2 appears as soon as the
  // registration ends, without reporting again.
  EXPECT_EQ(mgr->GetClient("X"), c2);
  mgr->UnRegister(Ids{});
}

// A connection that was overtaken on an MN by another one no longer owns it:
// closing it keeps the other's entry, closing the other drops it.
TEST_F(DeviceMgrTest, ClearDropsOnlyTheMnsTheClientStillReportedLast) {
  ASSERT_TRUE(mgr->Report(c1, Ids{"X", "Y"}).ok());
  ASSERT_TRUE(mgr->Report(c2, Ids{"X"}).ok());
  // c1 reported X and Y but lost X to c2. Clearing it must therefore compare the owner of each MN:
  // Y goes, X stays with c2.
  ASSERT_TRUE(mgr->ClearClient(c1).ok());
  EXPECT_EQ(mgr->GetClient("X"), c2);
  EXPECT_EQ(mgr->GetClient("Y"), nullptr);
  ASSERT_TRUE(mgr->Report(c1, Ids{"X"}).ok());
  // The same with the roles exchanged: c1 has taken X back, so the departure of c2 must not touch
  // it.
  ASSERT_TRUE(mgr->ClearClient(c2).ok());
  EXPECT_EQ(mgr->GetClient("X"), c1);
  ASSERT_TRUE(mgr->ClearClient(c1).ok());
  EXPECT_EQ(mgr->GetClient("X"), nullptr);
}

TEST_F(DeviceMgrTest, ClearOfUnregisteredClientDropsItsReportsOnly) {
  ASSERT_TRUE(mgr->Register(c2, Ids{"Y"}).ok());
  ASSERT_TRUE(mgr->Report(c1, Ids{"X"}).ok());
  ASSERT_TRUE(mgr->ClearClient(c1).ok());
  EXPECT_EQ(mgr->GetClient("X"), nullptr);
  EXPECT_EQ(mgr->GetClient("Y"), c2);
  // ClearClient ends registrations too: c2 never reported Y, yet Y has no connection afterwards.
  ASSERT_TRUE(mgr->ClearClient(c2).ok());
  EXPECT_EQ(mgr->GetClient("Y"), nullptr);
}

TEST_F(DeviceMgrTest, NoDevices) {
  auto empty = DeviceMgr::NewDeviceMgr(Context(), std::vector<Device>{});
  EXPECT_EQ(empty->GetDevices("X"), nullptr);
  EXPECT_EQ(empty->GetDevice("X"), nullptr);
}

// The registry's own merge gives what mergeConfig gives, and devices without
// tags share the table's list.
TEST(RegisteredDevice, FromTableMatchesMergeConfig) {
  Table t;
  t.Id = "tbl";
  t.Config.Settings.UseServerTime = "serverTime";
  // t2 and `own` share the ID T2 but differ in content, so a mix-up between the table's list and a
  // device's own list shows in the keys.
  Tag t1, t2, own;
  t1.ID = "T1";
  t1.CN = "up2011";
  t1.PollutantCode = "a01012";
  t1.FieldType = "Rtd";
  t2.ID = "T2";
  own.ID = "T2";
  own.PollutantCode = "a34013";
  own.FieldType = "Flag";
  t.Config.Tags = {t1, t2};
  // One device for each source of settings: `a` leaves UseServerTime unset, `b` sets its own
  // value, and `c` refers to the table and brings its own tags. The padded and the empty MN must
  // come out just as mergeConfig gives them.
  Device a = Dev("A", " MN1 "), b = Dev("B", ""), c = Dev("C", "MN3");
  b.Config.Settings.UseServerTime = "dataTime";
  c.Config.Tags = {own};
  c.Config.Settings.UseServerTime = "useTableCfg";
  t.Devices = {a, b, c};

  auto regs = RegisteredDevice::FromTable(t);
  Table merged = mergeConfig(t);
  ASSERT_EQ(regs.size(), merged.Devices.size());
  for (std::size_t i = 0; i < regs.size(); ++i) {
    const Device& m = merged.Devices[i];
    EXPECT_EQ(regs[i].Id, m.Id);
    EXPECT_EQ(regs[i].ModelId, m.ModelId);
    EXPECT_EQ(regs[i].CustomId, m.Config.Settings.CustomId);
    EXPECT_EQ(regs[i].UseServerTimeFromTable, m.Config.Settings.UseServerTimeFromTable);
    ASSERT_EQ(regs[i].Tags->tags.size(), m.Config.Tags.size());
    // `matches` runs parallel to `tags`: entry k of one belongs to entry k of the other.
    ASSERT_EQ(regs[i].Tags->matches.size(), m.Config.Tags.size());
    for (std::size_t k = 0; k < m.Config.Tags.size(); ++k) {
      EXPECT_EQ(regs[i].Tags->tags[k].ID, m.Config.Tags[k].ID);
      EXPECT_EQ(regs[i].Tags->matches[k].cn, m.Config.Tags[k].CN);
      EXPECT_EQ(regs[i].Tags->matches[k].key,
                m.Config.Tags[k].PollutantCode + "-" + m.Config.Tags[k].FieldType);
    }
  }
  // This compares pointers, not contents: `a` and `b` have no tags and point to one list, while
  // `c` needs its own.
  EXPECT_EQ(regs[0].Tags, regs[1].Tags);
  EXPECT_NE(regs[0].Tags, regs[2].Tags);
  EXPECT_EQ(regs[0].Tags->matches[0].key, "a01012-Rtd");
  EXPECT_EQ(regs[2].Tags->matches[0].key, "a34013-Flag");
}

}  // namespace
}  // namespace hj::station
