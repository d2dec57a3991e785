/*
 * Translates between the runtime's own types and those of gRPC: a Context becomes a call deadline,
 * identity texts become metadata, a call status becomes an Error, and the driverGrpc settings
 * become one printable line. The functions share no state. GetGrpcContext sets the deadline
 * through ApplyDeadline, and both have to run before the call on that ClientContext starts,
 * because gRPC takes deadline and metadata at that moment. Both StatusError overloads end in one
 * format string, whose code name comes from CodeName.
 */
#include "runtime/platform/grpc_util.h"

#include <cstdint>

#include <fmt/format.h>

namespace hj::platform {

std::string HexEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast a byte above 0x7f could be negative and b >> 4 would index outside
    // kDigits. Byte 0xe8 gives 14 and 8, so "e8".
    auto b = static_cast<unsigned char>(s[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

void ApplyDeadline(const Context& ctx, grpc::ClientContext& cc) {
  auto d = ctx.Deadline();
  if (!d) return;
  // ClientContext takes a system_clock deadline; carry the remaining time over.
  auto left = *d - Clock::now();
  // A deadline that has already passed makes `left` negative; the point set then lies in the past
  // and gRPC fails the call with DEADLINE_EXCEEDED.
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

// Hex keeps the values inside the printable ASCII that gRPC demands of metadata without a "-bin"
// key, so a driver name in UTF-8 gets through.
void GetGrpcContext(const Context& ctx, grpc::ClientContext& cc, std::string_view serviceId,
                    std::string_view projectId, std::string_view driverId,
                    std::string_view driverName) {
  ApplyDeadline(ctx, cc);
  // gRPC metadata keys travel in lower case.
  cc.AddMetadata("serviceid", HexEncode(serviceId));
  cc.AddMetadata("projectid", HexEncode(projectId));
  cc.AddMetadata("driverid", HexEncode(driverId));
  cc.AddMetadata("drivername", HexEncode(driverName));
}

std::string CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // A number outside the named codes stays visible, for example 99 gives "Code(99)".
      return fmt::format("Code({})", static_cast<int>(c));
  }
}

Error StatusError(grpc::StatusCode c, std::string_view desc) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(c), desc));
}

Error StatusError(const grpc::Status& s) {
  return StatusError(s.error_code(), s.error_message());
}

std::string DriverGrpcText(const config::DriverGrpc& g) {
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}",
      g.Host, g.Port, config::FormatDuration(g.Health.RequestTime), g.Health.Retry,
      config::FormatDuration(g.WaitTime), config::FormatDuration(g.Timeout), g.Limit);
}

}  // namespace hj::platform
