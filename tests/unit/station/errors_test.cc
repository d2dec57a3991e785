/*
 * Checks how connection errors are sorted into types and given advice for the log.
 * TcpClientErrSuggest goes by the error's text, except for end of stream, which it recognises by
 * the error itself. SocketErrorText turns system error codes into texts that this sorting
 * understands, so the two must stay in step. LogDetailError writes the outcome as fields of a log
 * record.
 */
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "log_capture.h"
#include "station/server/errors.h"

namespace hj::station {
namespace {

// Gives null when the error carries no advice, so callers assert on it before reading the fields.
const log::LogError* Advice(const Error& e) {
  return e.As<log::LogError>();
}

TEST(TcpClientErrSuggest, ClassifiesByText) {
  struct Case {
    std::string text;
    ErrorType type;
    std::string_view advice;
  } cases[] = {
      {"read tcp 1.2.3.4:5->6.7.8.9:10: i/o timeout", TIMEOUT, kSuggestTimeout},
      {"dial: connection refused", CONNECTION_FAIELD, kSuggestConnectFailed},
      {"An existing connection was forcibly closed by the remote host", CONNECTION_FAIELD,
       kSuggestConnectFailed},
      {"write: broken pipe", CONNECTION_CLOSED, kSuggestClosed},
      {"use of closed network connection", CONNECTION_CLOSED, kSuggestClosed},
      {"read: connection reset by peer", CONNECTION_CLOSED, kSuggestClosed},
      // The first matching test decides.
      {"timeout after connection refused", TIMEOUT, kSuggestTimeout},
  };
  // The advice is attached without altering the message. In the last case both "timeout" and
  // "connection refused" occur, and the timeout test comes first, so changing the order of the
  // tests would change the type.
  for (const auto& c : cases) {
    auto [type, err] = TcpClientErrSuggest(Error(c.text));
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(err.message(), c.text);
    ASSERT_NE(Advice(err), nullptr) << c.text;
    EXPECT_EQ(Advice(err)->Suggest, c.advice);
    EXPECT_EQ(Advice(err)->focus, FocusNotice);
  }
}

TEST(TcpClientErrSuggest, EndOfStreamAndUnknown) {
  // The third error wraps the first, so recognition has to look through the wrapping instead of
  // comparing the message.
  for (const Error& e : {ErrEOF(), ErrUnexpectedEOF(), Error::Wrap("reading: %w", ErrEOF())}) {
    auto [type, err] = TcpClientErrSuggest(e);
    EXPECT_EQ(type, CONNECTION_EOF) << e.message();
    ASSERT_NE(Advice(err), nullptr);
    EXPECT_EQ(Advice(err)->Suggest, kSuggestEof);
  }
  // A text saying EOF is not the end-of-stream error itself.
  EXPECT_EQ(TcpClientErrSuggest(Error("EOF")).first, UNKONWN);
  Error inUse("listen tcp :10212: bind: address already in use");
  auto [type, err] = TcpClientErrSuggest(inUse);
  EXPECT_EQ(type, UNKONWN);
  // An error that fits no type comes back as the same error, with nothing attached.
  EXPECT_TRUE(err.SameAs(inUse));
  EXPECT_TRUE(ErrSuggest(inUse).SameAs(inUse));
}

TEST(SocketErrorText, MapsOntoClassifiedTexts) {
  struct Case {
    std::error_code ec;
    ErrorType type;
  } cases[] = {
      {asio::error::timed_out, TIMEOUT},
      {asio::error::connection_refused, CONNECTION_FAIELD},
      {asio::error::connection_reset, CONNECTION_CLOSED},
      {asio::error::broken_pipe, CONNECTION_CLOSED},
      {asio::error::address_in_use, UNKONWN},
  };
  // Runs both steps in a row: connection_refused becomes a text, and that text must be sorted as
  // CONNECTION_FAIELD. A new wording in SocketErrorText that the sorting doesn't know would end up
  // as UNKONWN.
  for (const auto& c : cases)
    EXPECT_EQ(TcpClientErrSuggest(Error(SocketErrorText(c.ec))).first, c.type) << c.ec.message();
  // Sorting this text gives UNKONWN, as shown above; code that wants CONNECTION_EOF has to pass on
  // ErrEOF itself.
  EXPECT_EQ(SocketErrorText(asio::error::eof), "EOF");
  EXPECT_EQ(SocketErrorText(asio::error::address_in_use), "address already in use");
}

TEST(LogDetailError, DetailAndAdvice) {
  auto logs = testing::CaptureLogs();
  Context ctx = Context().WithModule("启动驱动");
  LogDetailError(ctx, Error("x: connection refused"), "启动TCP服务端失败");
  LogDetailError(ctx, Error("odd"), "其他");
  auto recs = logs->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  // The caller's title becomes `msg`, and the error's own text goes to `detail`.
  EXPECT_EQ(recs[0]["msg"], "启动TCP服务端失败");
  EXPECT_EQ(recs[0]["module"], "启动驱动");
  EXPECT_EQ(recs[0]["detail"], "x: connection refused");
  EXPECT_EQ(recs[0]["suggest"], kSuggestConnectFailed);
  EXPECT_EQ(recs[0]["focus"], 1);
  EXPECT_EQ(recs[1]["detail"], "odd");
  // Without advice both fields are absent, not empty, so a reader of the log must test for them.
  EXPECT_FALSE(recs[1].contains("suggest"));
  EXPECT_FALSE(recs[1].contains("focus"));
}

}  // namespace
}  // namespace hj::station
