// Connection errors of the station server: short lower-case texts for socket errors,
// the end-of-stream sentinels, the classification of connection errors into
// operator advice, and the detailed error log line.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace hj::station {

// The runtime's classification of connection errors.
using ErrorType = int;
inline constexpr ErrorType UNKONWN = 1;
inline constexpr ErrorType TIMEOUT = 2;
inline constexpr ErrorType CONNECTION_FAIELD = 3;
inline constexpr ErrorType CONNECTION_CLOSED = 4;
inline constexpr ErrorType CONNECTION_EOF = 5;
inline constexpr ErrorType MODBUS_TRANSACTION = 6;
inline constexpr ErrorType MODBUS_ILLEGAL_DATA_ADDRESS = 7;

// The end of a stream ("EOF") and a stream that ended inside a record
// ("unexpected EOF"). Compare with Error::Is.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// The text of a socket error in the short lower-case form the
// classification below expects: "connection reset by peer", "broken pipe",
// "connection refused", "i/o timeout" (any timeout), "address already in
// use", ...; the end of stream reads "EOF".
std::string SocketErrorText(const std::error_code& ec);

// The advice texts.
inline constexpr std::string_view kSuggestTimeout =
    "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)";
inline constexpr std::string_view kSuggestConnectFailed =
    "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放";
inline constexpr std::string_view kSuggestClosed = "检查服务端设备是否超过了最大连接数";
inline constexpr std::string_view kSuggestEof = "检查服务端设备是否关闭了连接";

// Classifies a connection error by its text (first match wins): a timeout, a
// failed connection, a closed connection, the end of stream; anything else is
// UNKONWN and comes back as it is. The others come back as an advice error
// (hj::log::NewErrorFocusNotice) keeping the message of `err`.
std::pair<ErrorType, Error> TcpClientErrSuggest(const Error& err);

// The error part of TcpClientErrSuggest.
Error ErrSuggest(const Error& err);

// One error-level line with the message `describe`, the error's text as
// "detail" and, for a classified error, its advice as "suggest" with focus 1.
void LogDetailError(const Context& ctx, const Error& err, std::string_view describe);

}  // namespace hj::station
