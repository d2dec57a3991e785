#include <array>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace hj::protocol {

namespace detail {

Error FrameError(int kind, std::string message, const Error* cause) {
  static const std::array<std::shared_ptr<const FrameErrorPayload>, 5> kPayloads = {
      std::make_shared<const FrameErrorPayload>(FrameErrorKind::None),
      std::make_shared<const FrameErrorPayload>(FrameErrorKind::TooShort),
      std::make_shared<const FrameErrorPayload>(FrameErrorKind::Envelope),
      std::make_shared<const FrameErrorPayload>(FrameErrorKind::Crc),
      std::make_shared<const FrameErrorPayload>(FrameErrorKind::Malformed),
  };
  return Error::WithPayload(std::move(message), kPayloads[static_cast<std::size_t>(kind)], cause);
}

bool ParseInt(std::string_view s, std::int64_t& v) {
  if (s.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the int64 minimum fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (acc < (kMin + d) / 10) return false;
    acc = acc * 10 - d;
  }
  if (!neg) {
    if (acc == kMin) return false;
    acc = -acc;
  }
  v = acc;
  return true;
}

namespace {

constexpr int kTooShort = static_cast<int>(FrameErrorKind::TooShort);
constexpr int kEnvelope = static_cast<int>(FrameErrorKind::Envelope);
constexpr int kCrc = static_cast<int>(FrameErrorKind::Crc);
constexpr int kMalformed = static_cast<int>(FrameErrorKind::Malformed);

// Longest piece of an offending pair quoted in the malformed-pair error.
constexpr std::size_t kQuoteMax = 64;

std::int64_t IntOrZero(std::string_view s) {
  std::int64_t v = 0;
  return ParseInt(s, v) ? v : 0;
}

bool ParseHex32(std::string_view s, std::uint32_t& v) {
  if (s.empty()) return false;
  std::uint32_t acc = 0;
  for (char c : s) {
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    acc = acc * 16 + d;
  }
  v = acc;
  return true;
}

// Keeps, for every key, its first position and its last value.
void DedupLastWins(std::vector<PairView>& pairs) {
  const std::size_t n = pairs.size();
  if (n < 2) return;
  std::size_t out = 0;
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = 0;
      while (j < out && pairs[j].first != pairs[i].first) ++j;
      if (j < out)
        pairs[j].second = pairs[i].second;
      else
        pairs[out++] = pairs[i];
    }
    pairs.resize(out);
    return;
  }
  // Open addressing over the output positions; slot value 0 means empty.
  std::size_t cap = 64;
  while (cap < 2 * n) cap *= 2;
  std::array<std::uint32_t, 512> small{};
  std::vector<std::uint32_t> large;
  std::uint32_t* slots = small.data();
  if (cap > small.size()) {
    large.assign(cap, 0);
    slots = large.data();
  }
  std::hash<std::string_view> hasher;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t h = hasher(pairs[i].first) & (cap - 1);
    for (;;) {
      std::uint32_t s = slots[h];
      if (s == 0) {
        pairs[out] = pairs[i];
        slots[h] = static_cast<std::uint32_t>(++out);
        break;
      }
      if (pairs[s - 1].first == pairs[i].first) {
        pairs[s - 1].second = pairs[i].second;
        break;
      }
      h = (h + 1) & (cap - 1);
    }
  }
  pairs.resize(out);
}

Status AddPair(std::string_view item, std::vector<PairView>& pairs) {
  std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    std::string msg = "CP数据项缺少'=':";
    msg.append(item.substr(0, kQuoteMax));
    if (item.size() > kQuoteMax) msg += "...";
    return FrameError(kMalformed, std::move(msg));
  }
  pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  return OkStatus();
}

// Splits the CP text at ";" into fields and fields with a "," at "," into
// pairs; empty pieces are skipped.
Status SplitPairs(std::string_view cp, std::vector<PairView>& pairs) {
  std::size_t pos = 0;
  while (pos <= cp.size()) {
    std::size_t semi = cp.find(';', pos);
    if (semi == std::string_view::npos) semi = cp.size();
    std::string_view field = cp.substr(pos, semi - pos);
    pos = semi + 1;
    if (field.empty()) continue;
    if (field.find(',') == std::string_view::npos) {
      HJ_RETURN_IF_ERROR(AddPair(field, pairs));
      continue;
    }
    std::size_t q = 0;
    while (q <= field.size()) {
      std::size_t comma = field.find(',', q);
      if (comma == std::string_view::npos) comma = field.size();
      std::string_view sub = field.substr(q, comma - q);
      q = comma + 1;
      if (!sub.empty()) HJ_RETURN_IF_ERROR(AddPair(sub, pairs));
    }
  }
  DedupLastWins(pairs);
  return OkStatus();
}

}  // namespace

Status DecodeView(std::string_view frame, PackageView& out) {
  const std::size_t f = frame.size();
  if (f == 0) return FrameError(kTooShort, "data package empty");
  if (f < 12) return FrameError(kTooShort, "报文长度小于12");

  std::int64_t length = IntOrZero(frame.substr(2, 4));
  std::uint32_t received = 0;
  if (!ParseHex32(frame.substr(f - 6, 4), received)) received = 0;
  std::string_view segment = frame.substr(6, f - 12);

  CrcCheck check = VerifyCrc(segment, received);
  if (check.err) return FrameError(kCrc, "计算数据段CRC报错:" + check.err->message(), &*check.err);
  if (!check.ok)
    return FrameError(
        kCrc, fmt::format("数据段CRC与报文不符:,计算({:X}),报文({:X})", check.calCrc, received));
  if (frame.substr(0, 2) != "##" || frame.substr(f - 2) != "\r\n" ||
      length != static_cast<std::int64_t>(segment.size()))
    return FrameError(kEnvelope, "data package check err");

  const std::string_view s = segment;
  out.QN = ExtractDataByHeadAndTail(s, "QN=", ";");
  out.ST = IntOrZero(ExtractDataByHeadAndTail(s, "ST=", ";"));
  out.CN = IntOrZero(ExtractDataByHeadAndTail(s, "CN=", ";"));
  out.PW = ExtractDataByHeadAndTail(s, "PW=", ";");
  out.MN = ExtractDataByHeadAndTail(s, "MN=", ";");
  out.Flag = IntOrZero(ExtractDataByHeadAndTail(s, "Flag=", ";"));
  out.PNum = s.find("PNum=") != std::string_view::npos
                 ? IntOrZero(ExtractDataByHeadAndTail(s, "PNum=", ";"))
                 : 1;
  std::string_view cp = ExtractDataByHeadAndTail(s, "CP=&&", "&&");
  out.pairs->clear();
  HJ_RETURN_IF_ERROR(SplitPairs(cp, *out.pairs));
  out.hasPackage = out.PNum >= 1;
  return OkStatus();
}

}  // namespace detail

std::string_view ExtractDataByHeadAndTail(std::string_view dataSegment, std::string_view head,
                                          std::string_view tail) {
  std::size_t s = 0;
  if (!head.empty()) {
    std::size_t at = dataSegment.find(head);
    if (at != std::string_view::npos) s = at + head.size();
  }
  if (tail.empty()) return dataSegment.substr(s);
  std::size_t t = dataSegment.find(tail, s);
  if (t == std::string_view::npos) return dataSegment.substr(s);
  return dataSegment.substr(s, t - s);
}

Result<Hjt212Package> Decode(std::string_view frame) {
  std::vector<detail::PairView> pairs;
  detail::PackageView v;
  v.pairs = &pairs;
  HJ_RETURN_IF_ERROR(detail::DecodeView(frame, v));
  Hjt212Package p;
  p.QN = v.QN;
  p.ST = v.ST;
  p.CN = v.CN;
  p.MN = v.MN;
  p.PW = v.PW;
  p.PNum = v.PNum;
  p.Flag = v.Flag;
  if (v.hasPackage) {
    PairMap& m = p.Package[1];
    m.reserve(pairs.size());
    for (const auto& [k, val] : pairs) m.emplace_back(std::string(k), std::string(val));
  }
  return p;
}

FrameErrorKind KindOf(const Error& e) {
  const auto* p = e.Find<FrameErrorPayload>();
  return p ? p->kind : FrameErrorKind::None;
}

}  // namespace hj::protocol
