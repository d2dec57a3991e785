/*
 * Turns one received frame into header fields and CP key/value pairs. DecodeView works on views
 * into the frame: it checks the CRC, then the envelope, and only then extracts the fields, splits
 * the CP text and removes duplicate keys. Decode copies that result into owned strings, so it
 * outlives the frame. PeekHeader is a separate path that checks nothing and reads only what
 * precedes "CP=".
 */
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace hj::protocol {

namespace detail {

Error FrameError(int kind, std::string message, const Error* cause) {
  // Built once and shared by all errors of a kind. The order must follow the FrameErrorKind
  // enumerators, because kind is used as the index.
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
  // A sign without digits is no number.
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the int64 minimum fits. Up to 18
  // digits cannot overflow: the header's numbers (ST, CN, Flag, the length)
  // skip the check.
  const bool mayOverflow = s.size() - i > 18;
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (; i < s.size(); ++i) {
    const auto d = static_cast<std::int64_t>(static_cast<unsigned char>(s[i])) - '0';
    if (d < 0 || d > 9) return false;
    // Keeps acc * 10 - d from passing kMin. With acc at -922337203685477580, d = 8 gives exactly
    // that bound and lands on the minimum, while d = 9 gives a bound ending in 579 and is refused.
    if (mayOverflow && acc < (kMin + d) / 10) return false;
    acc = acc * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused rather than overflowing in the negation.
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

// string_view::find for a literal pattern: memchr for its first byte, then
// a fixed-length comparison the compiler expands inline.
template <std::size_t N>
std::size_t FindLit(std::string_view s, const char (&lit)[N], std::size_t pos = 0) {
  constexpr std::size_t n = N - 1;
  const char* p = s.data() + pos;
  const char* const end = s.data() + s.size();
  while (static_cast<std::size_t>(end - p) >= n) {
    // The count ends the search at the last position where the whole literal still fits, so the
    // memcmp cannot read past the end: with 10 bytes left and a 4-byte literal, 7 positions are
    // searched.
    p = static_cast<const char*>(std::memchr(p, lit[0], static_cast<std::size_t>(end - p) - n + 1));
    if (!p) return std::string_view::npos;
    if (std::memcmp(p + 1, lit + 1, n - 1) == 0) return static_cast<std::size_t>(p - s.data());
    ++p;
  }
  return std::string_view::npos;
}

// ExtractDataByHeadAndTail with literal head and tail.
template <std::size_t H, std::size_t T>
std::string_view Extract(std::string_view s, const char (&head)[H], const char (&tail)[T]) {
  std::size_t from = FindLit(s, head);
  // Without the head the text is taken from the start of s: looking for "MN=" in "ST=22;CN=2011"
  // yields "ST=22".
  from = from == std::string_view::npos ? 0 : from + H - 1;
  const std::size_t to = FindLit(s, tail, from);
  return to == std::string_view::npos ? s.substr(from) : s.substr(from, to - from);
}

// Empty, non-numeric and out-of-range text all become 0, so a caller cannot tell them from a 0
// that was sent.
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

// Cheap hash of a short key: length and its first and last eight bytes. Keys
// that share those collide and are told apart by the comparison.
std::uint64_t KeyHash(std::string_view k) {
  const char* p = k.data();
  const std::size_t n = k.size();
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    // For 4 to 7 bytes the two words overlap: a five-byte key is read as bytes 0-3 and 1-4.
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else {
    for (std::size_t i = 0; i < n; ++i) a = (a << 8) | static_cast<unsigned char>(p[i]);
  }
  // Mixing in n separates keys whose loaded bytes agree but whose lengths differ, such as eight
  // and nine equal characters.
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b ^ n) * 0xC2B2AE3D27D4EB4Full);
  // DedupLastWins takes the slot from the low bits, so high bits are folded down into them.
  return h ^ (h >> 29);
}

// Keeps, for every key, its first position and its last value.
void DedupLastWins(std::vector<PairView>& pairs) {
  const std::size_t n = pairs.size();
  if (n < 2) return;
  // Pairs [0, out) are the ones kept. out never passes i, so compacting in place overwrites no
  // unread pair. a=1;b=2;a=3 becomes a=3;b=2.
  std::size_t out = 0;
  if (n <= 4) {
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
  // Open addressing over the output positions: slot = (hash high bits, index + 1).
  struct Slot {
    std::uint32_t tag;
    std::uint32_t pos;  // 0: empty
  };
  // A power of two, so cap - 1 serves as the index mask, and at least 2 * n, so the table stays at
  // most half full and every probe ends at a match or an empty slot. 100 pairs need 256 slots and
  // stay on the stack; 129 need 512 and use the heap.
  std::size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  Slot small[256];
  std::vector<Slot> large;
  Slot* slots = small;
  if (cap > std::size(small)) {
    large.resize(cap);
    slots = large.data();
  }
  // The stack array starts uninitialised; leftover bytes would look like occupied slots.
  std::memset(slots, 0, cap * sizeof(Slot));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = KeyHash(pairs[i].first);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = h & (cap - 1);
    for (;;) {
      Slot& s = slots[at];
      if (s.pos == 0) {
        pairs[out] = pairs[i];
        s = Slot{tag, static_cast<std::uint32_t>(++out)};
        break;
      }
      // Equal tags do not prove equal keys, so the text is compared as well; the tag merely spares
      // most of those comparisons.
      if (s.tag == tag && pairs[s.pos - 1].first == pairs[i].first) {
        pairs[s.pos - 1].second = pairs[i].second;
        break;
      }
      at = (at + 1) & (cap - 1);
    }
  }
  pairs.resize(out);
}

Status MissingEquals(std::string_view item) {
  std::string msg = "CP数据项缺少'=':";
  msg.append(item.substr(0, kQuoteMax));
  if (item.size() > kQuoteMax) msg += "...";
  return FrameError(kMalformed, std::move(msg));
}

// Bit i set where block[i] is ';' or ',' (sep) and where it is '=' (eq), for
// 64 bytes.
void Masks64(const char* block, std::uint64_t& sep, std::uint64_t& eq) {
#if defined(__SSE2__)
  const __m128i semi = _mm_set1_epi8(';'), comma = _mm_set1_epi8(','), equals = _mm_set1_epi8('=');
  sep = 0;
  eq = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const auto s16 = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, semi), _mm_cmpeq_epi8(v, comma))));
    const auto e16 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals)));
    // Group k fills bits 16k to 16k + 15: a ";" at byte 37 is bit 5 of group 2 and so bit 37 of
    // sep.
    sep |= std::uint64_t{s16} << (16 * k);
    eq |= std::uint64_t{e16} << (16 * k);
  }
#else
  sep = 0;
  eq = 0;
  for (int i = 0; i < 64; ++i) {
    const char c = block[i];
    sep |= std::uint64_t{c == ';' || c == ','} << i;
    eq |= std::uint64_t{c == '='} << i;
  }
#endif
}

// Bits at positions >= k (k < 64).
inline std::uint64_t From(std::size_t k) {
  // From(5) clears bits 0 to 4. A shift by 64 would be undefined, hence the bound on k.
  return ~std::uint64_t{0} << k;
}

// Takes the CP text apart: fields at ";", then sub-fields at ",", empty
// pieces skipped, each piece one pair split at its first "=". Splitting at
// either separator in one pass gives exactly those pieces. Separators and
// "=" are located 64 bytes at a time as bit masks, which keeps the loop free
// of per-character branches.
Status SplitPairs(std::string_view cp, std::vector<PairView>& pairs) {
  const char* p = cp.data();
  const std::size_t n = cp.size();
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t start = 0;  // first byte of the current piece
  std::size_t eq = npos;  // its first "=", once seen
  char tail[64];
  for (std::size_t base = 0; base < n; base += 64) {
    std::uint64_t sep, eqm;
    if (n - base >= 64) {
      Masks64(p + base, sep, eqm);
    } else {
      // The last partial block is copied into zeroed space, so Masks64 reads nothing beyond the
      // text and the padding matches neither a separator nor "=".
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, p + base, n - base);
      Masks64(tail, sep, eqm);
    }
    while (sep) {
      const std::size_t at = static_cast<std::size_t>(__builtin_ctzll(sep));
      sep &= sep - 1;
      const std::size_t end = base + at;
      // Adjacent separators, or one at the very start, give end == start: an empty piece.
      if (end > start) {
        if (eq == npos) {
          // Limits the search to this block's share of the piece. With base 64, start 70 and the
          // separator at 80, bits 6 to 15 remain.
          const std::size_t from = start > base ? start - base : 0;
          const std::uint64_t m = eqm & From(from) & ~From(at);
          // Pairs appended before the faulty piece stay in the vector when this returns.
          if (!m) return MissingEquals(cp.substr(start, end - start));
          // The lowest bit is the first "=", so a=b=c gives key a and value b=c.
          eq = base + static_cast<std::size_t>(__builtin_ctzll(m));
        }
        pairs.emplace_back(std::string_view(p + start, eq - start),
                           std::string_view(p + eq + 1, end - eq - 1));
      }
      start = end + 1;
      eq = npos;
    }
    // The open piece runs on into the next block, so its first "=" is recorded before these masks
    // are lost. After a separator in the block's last byte, start is base + 64 and From would be
    // handed 64; the second test prevents that.
    if (eq == npos && start < base + 64) {
      const std::size_t from = start > base ? start - base : 0;
      const std::uint64_t m = eqm & From(from);
      if (m) eq = base + static_cast<std::size_t>(__builtin_ctzll(m));
    }
  }
  // The last piece needs no separator behind it. Text that ends in one leaves start == n and adds
  // nothing.
  if (n > start) {
    if (eq == npos) return MissingEquals(cp.substr(start));
    pairs.emplace_back(std::string_view(p + start, eq - start),
                       std::string_view(p + eq + 1, n - eq - 1));
  }
  DedupLastWins(pairs);
  return OkStatus();
}

}  // namespace

// out.pairs must point to a vector. The views written to out refer to frame, which has to outlive
// them.
Status DecodeView(std::string_view frame, PackageView& out) {
  const std::size_t f = frame.size();
  if (f == 0) return FrameError(kTooShort, "data package empty");
  // The offsets below rely on this: from 12 bytes on, f - 12 cannot wrap. Exactly 12 bytes leave
  // an empty segment, which VerifyCrc reports.
  if (f < 12) return FrameError(kTooShort, "报文长度小于12");

  // An unreadable length becomes 0 and fails the envelope check, because an empty segment has
  // already been rejected by then.
  std::int64_t length = IntOrZero(frame.substr(2, 4));
  std::uint32_t received = 0;
  if (!ParseHex32(frame.substr(f - 6, 4), received)) received = 0;
  std::string_view segment = frame.substr(6, f - 12);

  // Checked ahead of the envelope, so a frame that fails both counts as Crc.
  CrcCheck check = VerifyCrc(segment, received);
  if (check.err) return FrameError(kCrc, "计算数据段CRC报错:" + check.err->message(), &*check.err);
  if (!check.ok)
    return FrameError(
        kCrc, fmt::format("数据段CRC与报文不符:,计算({:X}),报文({:X})", check.calCrc, received));
  if (frame.substr(0, 2) != "##" || frame.substr(f - 2) != "\r\n" ||
      length != static_cast<std::int64_t>(segment.size()))
    return FrameError(kEnvelope, "data package check err");

  const std::string_view s = segment;
  out.QN = Extract(s, "QN=", ";");
  out.ST = IntOrZero(Extract(s, "ST=", ";"));
  out.CN = IntOrZero(Extract(s, "CN=", ";"));
  out.PW = Extract(s, "PW=", ";");
  out.MN = Extract(s, "MN=", ";");
  out.Flag = IntOrZero(Extract(s, "Flag=", ";"));
  // Tested explicitly because Extract falls back to the segment's start: a frame without PNum
  // counts as packet 1.
  out.PNum =
      FindLit(s, "PNum=") != std::string_view::npos ? IntOrZero(Extract(s, "PNum=", ";")) : 1;
  std::string_view cp = Extract(s, "CP=&&", "&&");
  out.pairs->clear();
  HJ_RETURN_IF_ERROR(SplitPairs(cp, *out.pairs));
  // With PNum 0, negative or unreadable, Decode returns the header fields without pairs, though
  // the CP text still had to split correctly.
  out.hasPackage = out.PNum >= 1;
  return OkStatus();
}

std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(kBlank);
  // Returning here also guarantees that the second search finds a character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace detail

namespace {
// The header fields in front of "CP=", each "key=value;" on its own: a
// field the frame does not carry stays a null view.
void ReadHeaderFields(std::string_view s, FrameHeader& h, std::string_view& st,
                      std::string_view& cn, std::string_view& flag) {
  // Cutting here keeps keys inside the data area from being taken for header fields; without "CP="
  // the whole text is read.
  s = s.substr(0, s.find("CP="));
  while (!s.empty()) {
    const std::size_t semi = s.find(';');
    const std::string_view pair = s.substr(0, semi);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
      // The first occurrence wins, unlike in the CP pairs. data() is non-null even for an empty
      // value, so "PW=;" also counts as taken.
      if (key == "QN" && !h.QN.data())
        h.QN = value;
      else if (key == "ST" && !st.data())
        st = value;
      else if (key == "CN" && !cn.data())
        cn = value;
      else if (key == "PW" && !h.PW.data())
        h.PW = value;
      else if (key == "MN" && !h.MN.data())
        h.MN = value;
      else if (key == "Flag" && !flag.data())
        flag = value;
    }
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
}
}  // namespace

FrameHeader PeekHeader(std::string_view frame) {
  FrameHeader h;
  // Drops the six bytes in front of the segment and the six behind it; anything too short for that
  // is read whole.
  const std::string_view s = frame.size() > 12 ? frame.substr(6, frame.size() - 12) : frame;
  std::string_view st, cn, flag;
  ReadHeaderFields(s, h, st, cn, flag);
  h.ST = detail::IntOrZero(st);
  h.STText = st;
  h.CN = detail::IntOrZero(cn);
  h.Flag = detail::IntOrZero(flag);
  return h;
}

std::string_view ExtractDataByHeadAndTail(std::string_view dataSegment, std::string_view head,
                                          std::string_view tail) {
  std::size_t s = 0;
  if (!head.empty()) {
    std::size_t at = dataSegment.find(head);
    if (at != std::string_view::npos) s = at + head.size();
  }
  if (tail.empty()) return dataSegment.substr(s);
  // Searched from behind the head: in "a=1;b=2;" head "b=" and tail ";" give "2", despite the
  // earlier ";".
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
    // The key is 1 whatever PNum says. DecodeView has already removed duplicate keys, so plain
    // appending keeps them unique.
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
