// Frames parsed one after another into the same reused point storage give
// exactly the points a fresh parse gives: nothing of an earlier frame (its
// device, fields, tags, values or id) leaks into a later one, also when the
// device registry is replaced.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "common/wall_clock.h"
#include "station/protocol/hj212.h"
#include "station/server/device_mgr.h"
#include "station/server/tcp_client.h"
#include "support/example_registry.h"

namespace hj::station {
namespace {

std::string Frame(const std::string& mn, const std::string& cp) {
  std::string seg =
      fmt::format("QN=20240101120000000;ST=22;CN=2011;PW=123456;MN={};Flag=4;CP=&&{}&&", mn, cp);
  return fmt::format("##{:04}{}{:04X}\r\n", seg.size(), seg, protocol::CalCrc(seg));
}

std::shared_ptr<TcpClient> ExampleClient(std::shared_ptr<DeviceMgr>& mgr,
                                         const std::string& config = HJ_EXAMPLE_START_CONFIG) {
  mgr = test::RegistryOf(config);
  auto ctx = std::make_shared<ClientContext>();
  ctx->deviceMgr = mgr;
  return TcpClient::newClient(Context(), ctx, "c1", asio::ip::tcp::socket(IoContext()), 4096,
                              nullptr)
      .value();
}

std::string Describe(const Point& p) {
  std::string s = fmt::format("{}/{}/{}/{}/{}:", p.Table, p.ID, p.CID, p.MessageId,
                              p.FieldTypes ? p.FieldTypes->size() : 99);
  for (const Field& f : p.Fields)
    s += fmt::format(
        " {}({},{})={}", f.Tag.ID, f.Tag.Name, f.Tag.Fixed.value_or(-1),
        f.Value.kind() == Any::Kind::String ? f.Value.str() : fmt::format("{}", f.Value.f64()));
  return s;
}

TEST(FramePoints, ReusedStorageGivesWhatAFreshParseGives) {
  std::shared_ptr<DeviceMgr> mgr;
  auto client = ExampleClient(mgr);
  const std::string full =
      Frame("STATION00000",
            "DataTime=20240101120000;a01012-Rtd=21.5;a01012-Flag=N;a34013-Rtd=3.2;a21026-Rtd=10;"
            "a21002-Rtd=40.25;a01011-Rtd=7;a01013-Rtd=4.5");
  const std::string small = Frame("STATION00003", "DataTime=20240101120100;a21026-Rtd=11");
  const std::string unknown = Frame("NOSUCHSTATION", "DataTime=20240101120200;a21026-Rtd=12");
  const std::string other = Frame("STATION00001", "DataTime=20240101120300;a21002-Rtd=41");
  // The example configuration with other names and decimals for its tags,
  // as a configuration change replaces the registry.
  std::stringstream text;
  text << std::ifstream(HJ_EXAMPLE_START_CONFIG).rdbuf();
  std::string changed = text.str();
  for (auto [from, to] : {std::pair{"烟气温度", "烟温"}, std::pair{"\"fixed\": 1", "\"fixed\": 3"}})
    for (auto at = changed.find(from); at != std::string::npos; at = changed.find(from, at))
      changed.replace(at, std::string_view(from).size(), to);
  ASSERT_NE(changed, text.str());
  const std::string changedPath = ::testing::TempDir() + "frame_points_config.json";
  std::ofstream(changedPath) << changed;
  std::shared_ptr<DeviceMgr> mgr2;
  auto client2 = ExampleClient(mgr2, changedPath);

  TcpClient::FramePoints reused;
  const std::pair<TcpClient*, const std::string*> steps[] = {
      {client.get(), &full},   {client.get(), &small}, {client.get(), &unknown},
      {client.get(), &other},  {client.get(), &full},  {client.get(), &full},
      {client.get(), &small},  {client.get(), &full},  {client2.get(), &full},
      {client2.get(), &other}, {client.get(), &full},  {client2.get(), &small},
      {client.get(), &small}};
  for (auto [c, frame] : steps) {
    SCOPED_TRACE(*frame + (c == client2.get() ? " (changed registry)" : ""));
    const std::int64_t before = UnixMillis();
    Status st = c->parse(*frame, nullptr, reused);
    auto fresh = c->parse(*frame);
    const std::int64_t after = UnixMillis();
    ASSERT_EQ(st.ok(), fresh.ok());
    if (!st.ok()) {
      EXPECT_EQ(reused.count, 0u);
      continue;
    }
    ASSERT_EQ(reused.count, fresh->size());
    for (std::size_t i = 0; i < reused.count; ++i) {
      EXPECT_EQ(Describe(reused.view()[i]), Describe((*fresh)[i]));
      // The frame's DataTime, or for a device on server time the clock at
      // parsing, which may tick between the two parses.
      const std::int64_t a = reused.view()[i].UnixTime, b = (*fresh)[i].UnixTime;
      const auto now = [&](std::int64_t t) { return t >= before && t <= after; };
      EXPECT_TRUE(a == b || (now(a) && now(b))) << a << " " << b;
    }
    reused.Trim();
  }
  EXPECT_TRUE(mgr2->ClearClient(client2).ok());
  // The registry holds the connection as its MNs' latest reporter until it
  // leaves, as a closing connection does.
  EXPECT_TRUE(mgr->ClearClient(client).ok());
}

}  // namespace
}  // namespace hj::station
