// hj212-inspect: cuts a raw HJ 212 byte stream into frames exactly as a
// station connection does and prints one JSON line per frame.
//
//   hj212-inspect [--buffer-size M] [--hex] [--key-file KEYS] [FILE]
//
// Reads FILE (standard input when absent); with --hex the input is
// hexadecimal text (blanks and line breaks between digits are ignored).
// With --key-file, frames of stations listed there are decrypted as the
// driver does (same file format and checks as station.keyFile). Commands and
// answers (CN 1xxx, 9011-9015, history requests, ...) are shown with their
// QN, ST, Flag and CP, and the meaning of a QnRtn or ExeRtn code.
// Exit status 0 when every frame parsed, 1 otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/json_writer.h"
#include "station/keys/key_store.h"
#include "station/protocol/hj212.h"

namespace {

using hj::Error;
using hj::protocol::FrameReader;

// Reads raw bytes, or hexadecimal text turned into bytes, from a descriptor.
class Source {
 public:
  Source(int fd, bool hex) : fd_(fd), hex_(hex) {}

  // Fills up to `cap` bytes at `dst`; 0 with no error at the end of input.
  std::pair<std::size_t, std::optional<Error>> Read(char* dst, std::size_t cap) {
    if (!hex_) return ReadRaw(dst, cap);
    std::size_t n = 0;
    while (n == 0) {
      text_.resize(std::max<std::size_t>(2 * cap, 2));
      auto [got, err] = ReadRaw(text_.data(), text_.size());
      if (err) return {n, err};
      if (got == 0) {
        if (pending_ >= 0) return {n, Error("hex input ends in the middle of a byte")};
        return {n, std::nullopt};
      }
      for (std::size_t i = 0; i < got; ++i) {
        const char c = text_[i];
        int v;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
          continue;
        else
          return {n, Error(fmt::format("invalid hex digit at input offset {}", offset_ + i))};
        if (pending_ < 0) {
          pending_ = v;
        } else {
          dst[n++] = static_cast<char>(pending_ * 16 + v);
          pending_ = -1;
        }
      }
      offset_ += got;
    }
    return {n, std::nullopt};
  }

 private:
  std::pair<std::size_t, std::optional<Error>> ReadRaw(char* dst, std::size_t cap) {
    for (;;) {
      ssize_t got = ::read(fd_, dst, cap);
      if (got >= 0) return {static_cast<std::size_t>(got), std::nullopt};
      if (errno == EINTR) continue;
      return {0, Error(std::string("read: ") + std::strerror(errno))};
    }
  }

  int fd_;
  bool hex_;
  std::string text_;
  int pending_ = -1;  // high nibble waiting for its low one
  std::size_t offset_ = 0;
};

// What a CN asks or carries, for frames other than data uploads.
std::string_view CommandName(std::int64_t cn) {
  switch (cn) {
    case 1000:
      return "set answer timeout and resends";
    case 1001:
      return "registration";
    case 1011:
      return "station time";
    case 1012:
      return "set station time";
    case 1013:
      return "time calibration request";
    case 1014:
      return "key update";
    case 1061:
      return "real-time data interval";
    case 1062:
      return "set real-time data interval";
    case 1063:
      return "minute data interval";
    case 1064:
      return "set minute data interval";
    case 1072:
      return "set password";
    case 2011:
      return "start real-time data";
    case 2012:
      return "stop real-time data";
    case 2021:
      return "start device status";
    case 2022:
      return "stop device status";
    case 2031:
      return "daily data history";
    case 2041:
      return "daily running time history";
    case 2051:
      return "minute data history";
    case 2061:
      return "hourly data history";
    case 3011:
      return "zero calibration";
    case 3012:
      return "sampling";
    case 3013:
      return "sample keeping";
    case 3020:
      return "parameters";
    case 9011:
      return "request answer";
    case 9012:
      return "execution result";
    case 9013:
      return "notification answer";
    case 9014:
      return "data answer";
    case 9015:
      return "heartbeat";
    default:
      return "";
  }
}

// Meanings of the QnRtn codes of CN 9011 and the ExeRtn codes of CN 9012.
std::string_view QnRtnMeaning(std::int64_t code) {
  switch (code) {
    case 1:
      return "ready to execute";
    case 2:
      return "rejected";
    case 3:
      return "PW error";
    case 4:
      return "MN error";
    case 5:
      return "ST error";
    case 6:
      return "Flag error";
    case 7:
      return "QN error";
    case 8:
      return "CN error";
    case 9:
      return "CRC error";
    case 100:
      return "unknown error";
    default:
      return "unknown code";
  }
}
std::string_view ExeRtnMeaning(std::int64_t code) {
  switch (code) {
    case 1:
      return "success";
    case 2:
      return "failed, reason unknown";
    case 3:
      return "bad request condition";
    case 4:
      return "communication timeout";
    case 5:
      return "busy";
    case 6:
      return "system fault";
    case 100:
      return "no data";
    default:
      return "unknown code";
  }
}

// Commands and answers (anything but a data upload, a history request
// included) as their header and CP text; false for data uploads.
bool WriteCommand(std::string& out, std::string_view frame) {
  const auto h = hj::protocol::PeekHeader(frame);
  auto pkg = hj::protocol::Decode(frame);
  if (!pkg.ok()) return false;  // e.g. an encrypted data area: shown as a data frame
  static const hj::protocol::PairMap kNone;
  auto it = pkg->Package.find(1);
  const hj::protocol::PairMap& cp = it == pkg->Package.end() ? kNone : it->second;
  auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : cp)
      if (k == key) return &v;
    return nullptr;
  };
  const bool request = find("BeginTime") || find("EndTime") || h.CN == 2012 || h.CN == 2022;
  if (hj::protocol::IsDataUpload(h.CN) && !request) return false;
  hj::json::Writer w(out);
  w.BeginObject().Key("ok").Bool(true).Key("mn").String(pkg->MN);
  w.Key("cn").String(fmt::format("up{}", pkg->CN)).Key("qn").String(pkg->QN);
  w.Key("st").Int(pkg->ST).Key("flag").Int(pkg->Flag);
  w.Key("command").String(CommandName(pkg->CN));
  std::vector<const std::pair<std::string, std::string>*> items;
  for (const auto& kv : cp) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.Key("cp").BeginObject();
  for (const auto* kv : items) w.Key(kv->first).String(kv->second);
  w.EndObject();
  auto code = [&](std::string_view key, std::string_view member, auto meaning) {
    const std::string* v = find(key);
    if (!v) return;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return;
    w.Key(member).Int(n).Key("meaning").String(meaning(n));
  };
  if (pkg->CN == 9011) code("QnRtn", "qnRtn", QnRtnMeaning);
  if (pkg->CN == 9012) code("ExeRtn", "exeRtn", ExeRtnMeaning);
  w.EndObject();
  out += '\n';
  return true;
}

// Appends the JSON line of one frame; false when the frame did not parse.
bool WriteFrameResult(std::string& out, std::string_view frame,
                      const hj::protocol::KeyLookup* keys) {
  hj::json::Writer w(out);
  auto res = hj::protocol::Parse(frame, keys);
  if (res.ok() && WriteCommand(out, frame)) return true;
  w.BeginObject();
  if (!res.ok()) {
    w.Key("ok").Bool(false).Key("error").String(res.error().message());
  } else {
    const hj::protocol::ParseResult& r = res->front();
    w.Key("ok").Bool(true).Key("mn").String(r.ID).Key("cn").String(r.CN).Key("time").Int(r.Time);
    std::vector<const std::pair<std::string, hj::protocol::ParseValue>*> items;
    for (const auto& it : r.Values) items.push_back(&it);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.Key("values").BeginObject();
    for (const auto* it : items) {
      w.Key(it->first);
      if (const double* d = std::get_if<double>(&it->second)) {
        // Infinities and NaN have no JSON form; they are written as null.
        if (std::isfinite(*d))
          w.Float64(*d);
        else
          w.Null();
      } else {
        w.String(std::get<std::string>(it->second));
      }
    }
    w.EndObject();
  }
  w.EndObject();
  out += '\n';
  return res.ok();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Cuts an HJ 212 byte stream into frames and prints each parsed frame as a JSON line."};
  std::size_t bufferSize = 4096;
  bool hex = false;
  std::string file;
  app.add_option("--buffer-size", bufferSize,
                 "frame reader limit M in bytes (the reader holds at most max(M, 1024))")
      ->capture_default_str();
  app.add_flag("--hex", hex, "the input is hexadecimal text");
  std::string keyFile;
  app.add_option("--key-file", keyFile, "YAML file MN -> 16-character SM4 key");
  app.add_option("FILE", file, "input file (standard input when absent)");
  CLI11_PARSE(app, argc, argv);

  hj::station::KeyStore keys;
  if (!keyFile.empty()) {
    if (auto st = keys.Load(keyFile); !st.ok()) {
      std::fprintf(stderr, "hj212-inspect: %s\n", st.error().message().c_str());
      return 2;
    }
  }

  int fd = 0;
  if (!file.empty()) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "hj212-inspect: %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
  }
  Source src(fd, hex);
  FrameReader reader(bufferSize, keyFile.empty() ? nullptr : &keys);
  bool allOk = true;
  std::string out;
  for (;;) {
    auto step = reader.Next();
    if (step.state == FrameReader::State::Frame) {
      if (!WriteFrameResult(out, step.frame, keyFile.empty() ? nullptr : &keys)) allOk = false;
    } else if (step.state == FrameReader::State::Finished) {
      if (step.err) {
        allOk = false;
        hj::json::Writer w(out);
        w.BeginObject().Key("ok").Bool(false).Key("error").String(step.err->message());
        w.Key("fatal").Bool(true).EndObject();
        out += '\n';
      }
      break;
    } else {
      auto [n, err] = src.Read(reader.SpaceData(), reader.SpaceSize());
      // Bytes decoded before an error (an invalid hex digit) still count:
      // their frames are printed before the error.
      if (n > 0) reader.Commit(n);
      if (err)
        reader.SetError(*err);
      else if (n == 0)
        reader.SetEof();
    }
    // Written out before every read, so that a live stream shows its frames.
    if (out.size() >= (1 << 16) || step.state != FrameReader::State::Frame) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (fd > 0) ::close(fd);
  return allOk ? 0 : 1;
}
