// Texts the link builds: hex metadata values and the Go-style status texts.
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

TEST(StatusError, GoText) {
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).message(),
            "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(CodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace hj::platform
