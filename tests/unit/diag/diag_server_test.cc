#include "runtime/diag/diag_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "runtime/metrics/metrics.h"

namespace hj::diag {
namespace {

TEST(DiagServer, ServesMetricsVarsStationsAndHealth) {
  auto& m = metrics::M();
  m.framesRejectedCrc.Inc(3);
  m.publishLatency.Observe(0.002);
  metrics::StationTable().Packet("MN<1>", "127.0.0.1:5000", 1700000000000);
  metrics::StationTable().Failure("MN<1>", "127.0.0.1:5000", "数据段CRC与报文不符");

  Server s;
  auto port = s.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  httplib::Client c("127.0.0.1", *port);

  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("hj212_frames_rejected_total{reason=\"crc\"} 3"), std::string::npos);
  EXPECT_NE(r->body.find("hj212_publish_latency_seconds_bucket{le=\"0.0025\"} 1"),
            std::string::npos);
  EXPECT_NE(r->body.find("process_resident_memory_bytes "), std::string::npos);

  r = c.Get("/debug/vars");
  ASSERT_TRUE(r);
  auto vars = nlohmann::json::parse(r->body);
  EXPECT_EQ(vars["hj212_frames_rejected_total"]["crc"], 3);

  r = c.Get("/debug/stations");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"MN\\u003c1\\u003e\":{\"remote\":\"127.0.0.1:5000\",\"packets\":1"),
            std::string::npos)
      << r->body;

  m.brokerConnected.Set(1);
  m.platformLinkUp.Set(0);
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "platform link down\n");
  m.platformLinkUp.Set(1);
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  s.Stop();
}

TEST(DiagServer, StandaloneHealthIgnoresLinkAndBusyPortFails) {
  metrics::M().brokerConnected.Set(1);
  metrics::M().platformLinkUp.Set(0);
  Server a(HealthOptions{false});
  EXPECT_EQ(a.Health().first, 200);
  auto port = a.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  Server b;
  EXPECT_FALSE(b.Listen("127.0.0.1", *port).ok());
}

TEST(DiagServer, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "10002"), ":10002");
  EXPECT_EQ(JoinHostPort("localhost", ""), "localhost:");
}

}  // namespace
}  // namespace hj::diag
