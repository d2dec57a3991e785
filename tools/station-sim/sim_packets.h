// HJ 212 packets of simulated stations, built once per station and patched
// per packet: only the QN and DataTime digits and the CRC change, and the
// CRC of the fixed tail is applied as a precomputed affine map, so a packet
// costs one copy plus a CRC over its first ~120 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stationsim {

// Pollutant codes of HJ 212-2017 used for the first packets' values; further
// ones are numbered w90001, w90002, ...
inline std::string PollutantCode(int i) {
  static const char* const kCodes[] = {"a01012", "a01013", "a01014", "a01011", "a01017",
                                       "a19001", "a21026", "a21002", "a21003", "a21004",
                                       "a21005", "a34013", "a05002", "a24088", "a25002",
                                       "a21024", "a21022", "a21001", "a05001", "a34001"};
  constexpr int n = static_cast<int>(sizeof kCodes / sizeof kCodes[0]);
  if (i < n) return kCodes[i];
  char buf[16];
  std::snprintf(buf, sizeof buf, "w9%04d", i - n + 1);
  return buf;
}

// The value the simulator sends for pollutant i (also in the flag-less form).
inline std::string PollutantValue(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d", 10 + i, (i * 7) % 10);
  return buf;
}

// A station MN from a printf-like pattern holding exactly one %d conversion
// (flags 0 and a width allowed, "%%" for a percent sign). Nothing when the
// pattern is not of that form.
inline std::optional<std::string> FormatMn(std::string_view pattern, long long n) {
  std::string out;
  bool used = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (used) return std::nullopt;
    std::size_t j = i + 1;
    bool zero = j < pattern.size() && pattern[j] == '0';
    if (zero) ++j;
    int width = 0;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 64)
      width = width * 10 + (pattern[j++] - '0');
    if (j >= pattern.size() || pattern[j] != 'd') return std::nullopt;
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width)
      digits.insert(digits.begin() + (n < 0 && zero ? 1 : 0), width - digits.size(),
                    zero ? '0' : ' ');
    out += digits;
    used = true;
    i = j;
  }
  if (!used) return std::nullopt;
  return out;
}

// CRC16 of HJ 212-2017: per byte reg = T[(reg >> 8) ^ b], T the table of the
// eight shift/XOR-0xA001 steps.
struct Crc {
  std::array<std::uint16_t, 256> t{};
  Crc() {
    for (unsigned x = 0; x < 256; ++x) {
      unsigned r = x;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
      t[x] = static_cast<std::uint16_t>(r);
    }
  }
  std::uint16_t Run(std::uint16_t reg, std::string_view data) const {
    for (unsigned char b : data) reg = t[((reg >> 8) ^ b) & 0xFF];
    return reg;
  }
};
inline const Crc& CrcTable() {
  static const Crc c;
  return c;
}

// The CRC register after a fixed byte run, as a function of the register
// before it: affine over GF(2), kept as two byte tables.
class CrcTail {
 public:
  explicit CrcTail(std::string_view tail) {
    const Crc& c = CrcTable();
    const std::uint16_t zero = c.Run(0, tail);
    std::array<std::uint16_t, 16> col{};
    for (int i = 0; i < 16; ++i) col[i] = c.Run(static_cast<std::uint16_t>(1u << i), tail) ^ zero;
    for (unsigned v = 0; v < 256; ++v) {
      std::uint16_t lo = 0, hi = 0;
      for (int i = 0; i < 8; ++i)
        if (v & (1u << i)) {
          lo ^= col[i];
          hi ^= col[i + 8];
        }
      lo_[v] = static_cast<std::uint16_t>(lo ^ zero);
      hi_[v] = hi;
    }
  }
  std::uint16_t Apply(std::uint16_t reg) const { return lo_[reg & 0xFF] ^ hi_[reg >> 8]; }

 private:
  std::array<std::uint16_t, 256> lo_{}, hi_{};
};

struct PacketOptions {
  int cn = 2011;
  int pollutants = 15;
  bool flags = true;  // a -Flag=N beside every -Rtd value
  int flag = 4;       // the header's Flag: 4 = HJ 212-2017; 5 = 2017 asking for data answers
};

// The fixed tail of every station's data segment: the values after DataTime.
inline std::string ValuesTail(const PacketOptions& o) {
  std::string s;
  for (int i = 0; i < o.pollutants; ++i) {
    s += ';';
    s += PollutantCode(i) + "-Rtd=" + PollutantValue(i);
    if (o.flags) s += "," + PollutantCode(i) + "-Flag=N";
  }
  s += "&&";
  return s;
}

// Local time texts of one millisecond: QN (yyyyMMddHHmmssSSS) and DataTime
// (yyyyMMddHHmmss.SSS). Recomputes the calendar part once per second.
class Clock {
 public:
  void Set(std::int64_t ms) {
    std::int64_t sec = ms / 1000;
    if (sec != sec_) {
      sec_ = sec;
      std::time_t t = static_cast<std::time_t>(sec);
      std::tm tm{};
      localtime_r(&t, &tm);
      std::snprintf(base_, sizeof base_, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    int m = static_cast<int>(ms % 1000);
    ms3_[0] = static_cast<char>('0' + m / 100);
    ms3_[1] = static_cast<char>('0' + m / 10 % 10);
    ms3_[2] = static_cast<char>('0' + m % 10);
  }
  const char* Base() const { return base_; }  // 14 digits
  const char* Ms() const { return ms3_; }     // 3 digits

 private:
  std::int64_t sec_ = -1;
  char base_[64] = {};
  char ms3_[3] = {};
};

// One station's packet, patched in place for each send.
class PacketTemplate {
 public:
  PacketTemplate(std::string_view mn, const PacketOptions& o, const std::string& tail,
                 const CrcTail& tailCrc)
      : tailCrc_(&tailCrc) {
    std::string head = "QN=00000000000000000;ST=22;CN=" + std::to_string(o.cn) +
                       ";PW=123456;MN=" + std::string(mn) + ";Flag=" + std::to_string(o.flag) +
                       ";CP=&&DataTime=";
    qnAt_ = 3;
    std::string seg = head + "00000000000000.000";
    dataTimeAt_ = head.size();
    variableEnd_ = seg.size();
    seg += tail;
    char len[8];
    std::snprintf(len, sizeof len, "%04zu", seg.size() % 10000);
    frame_ = "##" + std::string(len) + seg + "0000\r\n";
    segAt_ = 6;
    segLen_ = seg.size();
  }

  // Appends the packet stamped with `clock` to `out`.
  void AppendTo(std::string& out, const Clock& clock) const {
    std::size_t at = out.size();
    out += frame_;
    char* seg = out.data() + at + segAt_;
    std::memcpy(seg + qnAt_, clock.Base(), 14);
    std::memcpy(seg + qnAt_ + 14, clock.Ms(), 3);
    std::memcpy(seg + dataTimeAt_, clock.Base(), 14);
    std::memcpy(seg + dataTimeAt_ + 15, clock.Ms(), 3);
    std::uint16_t reg = CrcTable().Run(0xFFFF, std::string_view(seg, variableEnd_));
    reg = tailCrc_->Apply(reg);
    static constexpr char kHex[] = "0123456789ABCDEF";
    char* crc = seg + segLen_;
    crc[0] = kHex[(reg >> 12) & 0xF];
    crc[1] = kHex[(reg >> 8) & 0xF];
    crc[2] = kHex[(reg >> 4) & 0xF];
    crc[3] = kHex[reg & 0xF];
  }
  std::size_t Size() const { return frame_.size(); }

 private:
  const CrcTail* tailCrc_;
  std::string frame_;
  std::size_t segAt_ = 0, segLen_ = 0;
  std::size_t qnAt_ = 0, dataTimeAt_ = 0, variableEnd_ = 0;
};

}  // namespace stationsim
