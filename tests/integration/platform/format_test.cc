// Texts the link builds: hex metadata values, durations of the dial line,
// and the Go-style status texts.
#include <gtest/gtest.h>

#include "runtime/platform/grpc_util.h"

namespace hj::platform {
namespace {

using namespace std::chrono_literals;

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode("abc"), "616263");
  EXPECT_EQ(HexEncode("中文"), "e4b8ade69687");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x0a", 3)), "00ff0a");
}

TEST(GoDuration, MatchesGoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {5s, "5s"},
      {600s, "10m0s"},
      {3600s, "1h0m0s"},
      {1500ms, "1.5s"},
      {100ms, "100ms"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {90s, "1m30s"},
      {-5s, "-5s"},
      {3723500ms, "1h2m3.5s"},
      {2ms + 500us, "2.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoDuration(c.d), c.want) << c.d.count();
}

TEST(StatusError, GoText) {
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).message(),
            "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(CodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace hj::platform
