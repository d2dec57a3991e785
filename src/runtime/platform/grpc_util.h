// gRPC helpers of the platform link: the identity metadata of the command
// streams, Go-style texts of call statuses, and the printed form of the
// driverGrpc settings. Included only by the link's own sources and tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "common/context.h"
#include "common/error.h"
#include "runtime/config/config.h"

namespace hj::platform {

// Two lower-case hex digits per byte, high half first ("abc" -> "616263").
std::string HexEncode(std::string_view s);

// Prepares `cc` (a fresh ClientContext, so no other metadata is present) for
// a stream opened under `ctx`: the context's deadline, if it has one, and
// exactly the four metadata entries "serviceid", "projectid", "driverid" and
// "drivername" with the hex forms of the texts.
void GetGrpcContext(const Context& ctx, grpc::ClientContext& cc, std::string_view serviceId,
                    std::string_view projectId, std::string_view driverId,
                    std::string_view driverName);

// Go name of a status code ("Canceled", "DeadlineExceeded", "Unavailable", ...).
std::string CodeName(grpc::StatusCode c);
// "rpc error: code = <name> desc = <message>", the text the platform's own
// tooling shows for a failed call.
Error StatusError(const grpc::Status& s);
Error StatusError(grpc::StatusCode c, std::string_view desc);

// The driverGrpc settings group with field names, Go "%+v" form:
// {Host:h Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100}
std::string DriverGrpcText(const config::DriverGrpc& g);

// The deadline of `ctx` set on `cc`, when the context has one.
void ApplyDeadline(const Context& ctx, grpc::ClientContext& cc);

}  // namespace hj::platform
