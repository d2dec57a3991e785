/*
 * Turns socket error codes into short texts and sorts connection errors into a type with operator
 * advice. TcpClientErrSuggest searches messages for wording that SocketErrorText produces, so the
 * two have to change together. LogDetailError runs the same classification before it writes its
 * line.
 */
#include "station/server/errors.h"

#include <asio/error.hpp>

#include "runtime/log/logger.h"

namespace hj::station {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

std::string SocketErrorText(const std::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  // Both Asio's code and the portable errc condition are accepted, so a timeout from another error
  // category reads the same.
  if (ec == asio::error::timed_out || ec == std::errc::timed_out) return "i/o timeout";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == asio::error::address_in_use) return "address already in use";
  if (ec == asio::error::connection_aborted) return "software caused connection abort";
  // Other codes keep their system text with the first letter lowered, unless the second is a
  // capital too: "No route to host" becomes "no route to host", but a leading abbreviation stays.
  std::string s = ec.message();
  // System texts start with a capital ("Connection reset by peer").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {
bool Contains(const std::string& s, std::string_view sub) {
  return s.find(sub) != std::string::npos;
}
// Falls back to `err` itself when no notice comes back.
Error Advice(std::string_view advice, const Error& err) {
  auto e = log::NewErrorFocusNotice(std::string(advice), err);
  return e ? *e : err;
}
}  // namespace

std::pair<ErrorType, Error> TcpClientErrSuggest(const Error& err) {
  const std::string& text = err.message();
  // Matching is case-sensitive and the first hit decides, so "i/o timeout" ends here.
  if (Contains(text, "timeout")) return {TIMEOUT, Advice(kSuggestTimeout, err)};
  if (Contains(text,
               "An established connection was aborted by the software in your host machine") ||
      Contains(text, "An existing connection was forcibly closed by the remote host") ||
      Contains(text,
               "No connection could be made because the target machine actively refused it") ||
      Contains(text, "connection refused"))
    return {CONNECTION_FAIELD, Advice(kSuggestConnectFailed, err)};
  if (Contains(text, "broken pipe") || Contains(text, "use of closed network connection") ||
      Contains(text, "connection reset by peer"))
    return {CONNECTION_CLOSED, Advice(kSuggestClosed, err)};
  // The end of stream is tested with Is against the sentinels, not by a text search.
  if (err.Is(ErrEOF()) || err.Is(ErrUnexpectedEOF()))
    return {CONNECTION_EOF, Advice(kSuggestEof, err)};
  return {UNKONWN, err};
}

Error ErrSuggest(const Error& err) {
  return TcpClientErrSuggest(err).second;
}

void LogDetailError(const Context& ctx, const Error& err, std::string_view describe) {
  Error err1 = ErrSuggest(err);
  log::WithContext(log::NewErrorContext(ctx, err1)).Write(log::Level::Error, describe);
}

}  // namespace hj::station
