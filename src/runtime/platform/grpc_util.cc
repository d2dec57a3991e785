#include "runtime/platform/grpc_util.h"

#include <cstdint>

#include <fmt/format.h>

namespace hj::platform {

std::string HexEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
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
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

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
      return fmt::format("Code({})", static_cast<int>(c));
  }
}

Error StatusError(grpc::StatusCode c, std::string_view desc) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(c), desc));
}

Error StatusError(const grpc::Status& s) {
  return StatusError(s.error_code(), s.error_message());
}

namespace {
// Digits of v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
void AppendFrac(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  out += std::to_string(v / unit);
  std::uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string f = fmt::format("{:0{}}", frac, prec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}
}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Two's complement magnitude so the minimum value works too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (neg) out += '-';
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secsTotal = u / 1'000'000'000ULL;
  std::uint64_t nanos = u % 1'000'000'000ULL;
  std::uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60, s = secsTotal % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  AppendFrac(out, s * 1'000'000'000ULL + nanos, 9);
  out += 's';
  return out;
}

std::string DriverGrpcText(const config::DriverGrpc& g) {
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}",
      g.Host, g.Port, GoDuration(g.Health.RequestTime), g.Health.Retry, GoDuration(g.WaitTime),
      GoDuration(g.Timeout), g.Limit);
}

}  // namespace hj::platform
