#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/wall_clock.h"
#include "runtime/log/logger.h"
#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace hj::protocol {

namespace {

bool EqualsNoCase(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

Error NumberError(std::string_view s, std::string_view why) {
  std::string m = "parsing \"";
  m.append(s);
  m += "\": ";
  m.append(why);
  return Error(std::move(m));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

unsigned Digits2(const char* p) {
  return (p[0] - '0') * 10u + (p[1] - '0');
}

bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysIn(unsigned m, std::int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

Error TimeError(std::string_view s, std::string_view why) {
  std::string m = "parsing time \"";
  m.append(s);
  m += "\": ";
  m.append(why);
  return Error(std::move(m));
}

// What a CP key stands for, from its end: "-Rtd", "-Min", "-Avg", "-Max",
// "-ZsRtd", "-ZsMin", "-ZsAvg", "-ZsMax" (the float classes), "Flag", or
// nothing. No key ends in two of these, so the order of the tests is free.
enum class KeyClass { None, Rtd, Min, Avg, Max, ZsRtd, ZsMin, ZsAvg, ZsMax, Flag };

KeyClass Classify(std::string_view k) {
  const std::size_t n = k.size();
  if (n < 4) return KeyClass::None;
  const char* e = k.data() + n - 4;
  if (std::memcmp(e, "Flag", 4) == 0) return KeyClass::Flag;
  int base;
  if (std::memcmp(e + 1, "Rtd", 3) == 0)
    base = 0;
  else if (std::memcmp(e + 1, "Min", 3) == 0)
    base = 1;
  else if (std::memcmp(e + 1, "Avg", 3) == 0)
    base = 2;
  else if (std::memcmp(e + 1, "Max", 3) == 0)
    base = 3;
  else
    return KeyClass::None;
  if (e[0] == '-') return static_cast<KeyClass>(static_cast<int>(KeyClass::Rtd) + base);
  if (n >= 6 && std::memcmp(e - 2, "-Zs", 3) == 0)
    return static_cast<KeyClass>(static_cast<int>(KeyClass::ZsRtd) + base);
  return KeyClass::None;
}

void LogFloatError(KeyClass cls, const Error& e) {
  // One message per class so that every text stays a literal.
  switch (cls) {
    case KeyClass::Rtd:
      log::Errorf("解析Rtd浮点数错误,{}", e.message());
      break;
    case KeyClass::Min:
      log::Errorf("解析Min浮点数错误,{}", e.message());
      break;
    case KeyClass::Avg:
      log::Errorf("解析Avg浮点数错误,{}", e.message());
      break;
    case KeyClass::Max:
      log::Errorf("解析Max浮点数错误,{}", e.message());
      break;
    case KeyClass::ZsRtd:
      log::Errorf("解析ZsRtd浮点数错误,{}", e.message());
      break;
    case KeyClass::ZsMin:
      log::Errorf("解析ZsMin浮点数错误,{}", e.message());
      break;
    case KeyClass::ZsAvg:
      log::Errorf("解析ZsAvg浮点数错误,{}", e.message());
      break;
    case KeyClass::ZsMax:
      log::Errorf("解析ZsMax浮点数错误,{}", e.message());
      break;
    default:
      break;
  }
}

// Plain decimals of at most 15 digits without exponent: the digits form an
// exact integer below 2^53 and 10^k (k <= 15) is exact too, so one IEEE
// division gives the correctly rounded value. False: use the full parser.
bool FastDecimal(std::string_view s, double& v) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (s.empty() || s.size() > 17) return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool neg = *p == '-';
  if (neg || *p == '+') ++p;
  std::uint64_t m = 0;
  const char* const intStart = p;
  while (p < end && static_cast<unsigned>(*p - '0') < 10)
    m = m * 10 + static_cast<unsigned>(*p++ - '0');
  const auto intDigits = static_cast<std::size_t>(p - intStart);
  std::size_t fracDigits = 0;
  if (p < end && *p == '.') {
    const char* const fracStart = ++p;
    while (p < end && static_cast<unsigned>(*p - '0') < 10)
      m = m * 10 + static_cast<unsigned>(*p++ - '0');
    fracDigits = static_cast<std::size_t>(p - fracStart);
  }
  const std::size_t digits = intDigits + fracDigits;
  if (p != end || digits == 0 || digits > 15) return false;
  const double x = static_cast<double>(m) / kPow10[fracDigits];
  v = neg ? -x : x;
  return true;
}

// Pair scratch per thread: a frame's pairs are views into it, so the vector
// is reused instead of allocated per frame; a very large one is given back.
constexpr std::size_t kScratchKeep = 4096;

}  // namespace

namespace detail {

Status ParseFloat64(std::string_view s, double& v) {
  if (FastDecimal(s, v)) return OkStatus();
  if (s.empty()) return NumberError(s, "invalid syntax");
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  if (body.empty()) return NumberError(s, "invalid syntax");
  const char c0 = body[0];
  if (!IsDigit(c0) && c0 != '.') {
    if (EqualsNoCase(body, "inf") || EqualsNoCase(body, "infinity")) {
      v = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return OkStatus();
    }
    if (i == 0 && EqualsNoCase(body, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
      return OkStatus();
    }
    return NumberError(s, "invalid syntax");
  }
  double x = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != body.data() + body.size())
    return NumberError(s, "invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; an underflow reads as the nearest value, as strtod gives it.
    std::string copy(body);
    double y = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(y)) return NumberError(s, "value out of range");
    x = y;
  }
  v = neg ? -x : x;
  return OkStatus();
}

}  // namespace detail

const ParseValue* ValueMap::Find(std::string_view key) const {
  for (const auto& it : items_)
    if (it.first == key) return &it.second;
  return nullptr;
}

void ValueMap::Set(std::string key, ParseValue v) {
  for (auto& it : items_) {
    if (it.first == key) {
      it.second = std::move(v);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(v));
}

Result<std::int64_t> parseTimeToMilliseconds(std::string_view s) {
  if (s.size() < 14) return TimeError(s, "too short");
  for (std::size_t i = 0; i < 14; ++i)
    if (!IsDigit(s[i])) return TimeError(s, "bad format");
  const char* p = s.data();
  const std::int64_t year = Digits2(p) * 100 + Digits2(p + 2);
  const unsigned month = Digits2(p + 4), day = Digits2(p + 6);
  const unsigned hour = Digits2(p + 8), minute = Digits2(p + 10), second = Digits2(p + 12);
  if (month < 1 || month > 12) return TimeError(s, "month out of range");
  if (day < 1 || day > DaysIn(month, year)) return TimeError(s, "day out of range");
  if (hour > 23) return TimeError(s, "hour out of range");
  if (minute > 59) return TimeError(s, "minute out of range");
  if (second > 59) return TimeError(s, "second out of range");
  std::int64_t millis = 0;
  if (s.size() > 14) {
    // A fraction of the second: point or comma and at least one digit; the
    // first three digits are the milliseconds, further ones are dropped.
    if ((s[14] != '.' && s[14] != ',') || s.size() == 15) return TimeError(s, "extra text");
    int scale = 100;
    for (std::size_t i = 15; i < s.size(); ++i) {
      if (!IsDigit(s[i])) return TimeError(s, "extra text");
      if (scale > 0) {
        millis += (s[i] - '0') * scale;
        scale /= 10;
      }
    }
  }
  const std::int64_t local =
      detail::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return detail::LocalToUnix(local) * 1000 + millis;
}

// Whether the data segment of `frame` holds a byte outside printable ASCII
// (all a plain frame holds besides the CR LF at its end).
bool detail::BinaryDataArea(std::string_view frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + 6;
  const std::size_t n = frame.size() - 12;
  unsigned char odd = 0;
  for (std::size_t i = 0; i < n; ++i)
    odd |= static_cast<unsigned char>((p[i] < 0x20) | (p[i] > 0x7E));
  return odd != 0;
}

Result<std::vector<ParseResult>> Parse(std::string_view data) {
  return Parse(data, nullptr);
}

Result<std::vector<ParseResult>> Parse(std::string_view data, const KeyLookup* keys) {
  std::vector<ParseResult> out(1);
  HJ_RETURN_IF_ERROR(ParseInto(data, keys, out[0]));
  return out;
}

Status ParseInto(std::string_view data, const KeyLookup* keys, ParseResult& r) {
  if (data.size() < 8)
    return detail::FrameError(static_cast<int>(FrameErrorKind::TooShort), "报文长度小于8");

  thread_local std::vector<detail::PairView> scratch;
  detail::PackageView pkg;
  pkg.pairs = &scratch;
  Status st = detail::DecodeView(data, pkg);
  struct Release {
    ~Release() {
      if (scratch.capacity() > kScratchKeep) std::vector<detail::PairView>().swap(scratch);
    }
  } release;
  // The plaintext of an encrypted frame; the views of `pkg` point into it.
  thread_local std::string plain;
  // The CRC carries only eight bits from byte to byte, so after a shared
  // plain tail the CRC over a ciphertext equals the one over its plaintext
  // for about one frame in five hundred: a data area with bytes that no plain
  // frame holds is decrypted also when the CRC over it matched.
  const FrameErrorKind kind = st.ok() ? FrameErrorKind::None : KindOf(st.error());
  const bool crcFailed = kind == FrameErrorKind::Crc;
  if (keys && data.size() > 12 && kind != FrameErrorKind::TooShort &&
      (crcFailed || detail::BinaryDataArea(data))) {
    Sm4Keys found;
    const std::string_view mn = PeekHeader(data).MN;
    if (keys->Find(detail::TrimBlank(mn), found)) {
      // The CRC tells a wrong key from the right one only about 255 times in
      // 256 (its register carries eight bits past the plain tail): of the
      // keys whose plaintext checks, the first one that gives printable text
      // is taken, else the first one that checks.
      bool fits = false;
      std::size_t checked = found.count;
      for (std::size_t i = 0; i < found.count && !fits; ++i) {
        if (!DecryptDataArea(data, found.key[i], plain).ok() ||
            !detail::DecodeView(plain, pkg).ok())
          continue;
        if (!detail::BinaryDataArea(plain))
          fits = true;
        else if (checked == found.count)
          checked = i;
      }
      if (!fits && checked < found.count)
        fits = DecryptDataArea(data, found.key[checked], plain).ok() &&
               detail::DecodeView(plain, pkg).ok();
      if (fits)
        st = OkStatus();
      else if (st.ok())  // taken apart again as received
        st = detail::DecodeView(data, pkg);
    }
  }
  struct ReleasePlain {
    ~ReleasePlain() {
      if (plain.capacity() > kScratchKeep) std::string().swap(plain);
    }
  } releasePlain;
  if (!st.ok()) return st.error();

  r.ID.assign(pkg.MN);
  r.CID.clear();
  r.Values.Clear();
  char cn[24] = {'u', 'p'};
  auto [end, ec] = std::to_chars(cn + 2, cn + sizeof cn, pkg.CN);
  (void)ec;
  r.CN.assign(cn, end);

  std::int64_t dataTime = 0;
  bool hasDataTime = false;
  if (pkg.hasPackage) {
    r.Values.Reserve(scratch.size());
    for (const auto& [key, value] : scratch) {
      if (key == "DataTime") {
        auto t = parseTimeToMilliseconds(value);
        if (t.ok()) {
          dataTime = *t;
          hasDataTime = true;
        } else {
          log::Errorf("解析DataTime错误,{}", t.error().message());
        }
        continue;
      }
      const KeyClass cls = Classify(key);
      if (cls == KeyClass::None) continue;
      if (cls == KeyClass::Flag) {
        r.Values.AppendNew(key, value);
        continue;
      }
      double v = 0;
      Status ps = detail::ParseFloat64(value, v);
      if (ps.ok())
        r.Values.AppendNew(key, v);
      else
        LogFloatError(cls, ps.error());
    }
  }
  r.HasDataTime = hasDataTime && dataTime != 0;
  r.Time = r.HasDataTime ? dataTime : UnixMillis();
  return OkStatus();
}

}  // namespace hj::protocol
