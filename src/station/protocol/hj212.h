// HJ 212 station protocol (2017 and 2025 frames): framing of the byte stream,
// the CRC16, the envelope check, the SM4 data areas of encrypted stations and
// the parsing of the data segment. Pure functions on bytes; nothing here
// touches a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace hj::protocol {

// ---- framing

struct SplitResult {
  std::size_t advance = 0;                // bytes to consume
  std::optional<std::string_view> token;  // the frame, a view into `data`
};
class KeyLookup;
// Frame from the first "##" through the first CR LF after it; bytes in front
// of the "##" are consumed with the frame. When those bytes are no frame by
// themselves (CRC and length digits do not check), two other readings are
// tried before the frame is cut there anyway (and rejected later):
// - a later "##" inside it may start the real frame (a stray "#" or garbage
//   with "##" in front of a frame): the first one whose length digits and
//   CRC check is taken, the bytes in front of it dropped;
// - an encrypted data area may hold a CR LF of its own: when the frame's MN
//   has a key in `keys`, the frame its length digits declare is taken if it
//   ends with CR LF and its CRC checks (over the received bytes or over the
//   plaintext). Until its bytes have arrived the splitter waits for them,
//   unless a complete frame that checks already follows the CR LF (the first
//   frame was cut short), the stream has ended, or the declared frame would
//   end more than `limit` bytes after the first "##" (the most the caller
//   can hold).
// Without a key a frame is never longer than its first CR LF: a frame whose
// length digits lie cannot swallow the frames behind it.
SplitResult Split(std::string_view data, bool atEOF,
                  std::size_t limit = static_cast<std::size_t>(-1),
                  const KeyLookup* keys = nullptr);

// Buffered frame reader of one connection, push style: the owner takes frames
// with Next(); on NeedMore it reads into SpaceData()/SpaceSize() and reports
// the read with Commit(n), the end of the stream with SetEof() or a failed
// read with SetError(). The buffer starts at 1024 bytes and doubles up to the
// limit M; it never holds more than max(M, 1024) unconsumed bytes. Once
// Finished, every later Next() reports Finished with the same result. Not
// thread-safe: one owner.
class FrameReader {
 public:
  // `keys`, when given, must outlive the reader (see Split).
  explicit FrameReader(std::size_t maxBufferSize, const KeyLookup* keys = nullptr);

  enum class State { Frame, NeedMore, Finished };
  struct Step {
    State state = State::NeedMore;
    // State::Frame: a view into the buffer, valid until the next call.
    std::string_view frame;
    // State::Finished: the read error or the frame-too-long error; none at a
    // clean end of the stream.
    std::optional<Error> err;
  };
  Step Next();

  // Free space to read into; non-empty after Next() returned NeedMore.
  char* SpaceData();
  std::size_t SpaceSize() const;
  void Commit(std::size_t n);
  void SetEof();
  void SetError(Error e);

  std::size_t Buffered() const;  // unconsumed bytes
  // Unconsumed bytes of a frame that has begun (from its "##"); 0 when none
  // has. Bytes that cannot start a frame are dropped as soon as they are
  // seen (all but a last "#"), so they never hold memory or count as an
  // unfinished frame.
  std::size_t Unfinished() const;
  std::size_t Capacity() const;  // current buffer length
  // Gives back a buffer grown beyond its first 1024 bytes once it holds no
  // unconsumed bytes; nothing otherwise. Invalidates SpaceData().
  void Shrink();

 private:
  std::string buf_;  // its size is the buffer length; [start_, end_) unconsumed
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t max_;
  const KeyLookup* keys_;
  bool eof_ = false;
  std::optional<Error> readErr_;
  bool finished_ = false;
  std::optional<Error> result_;  // what Finished reports
};

// The frame-too-long error text of the reader: no complete frame within
// max(M, 1024) unconsumed bytes.
inline constexpr std::string_view kFrameTooLong = "frame too long";

// ---- CRC

// CRC16 of HJ 212-2017 (register 0xFFFF; per byte: reg = (reg >> 8) ^ b, then
// eight shift/XOR-0xA001 steps; no final XOR).
std::uint32_t CalCrc(std::string_view dataSegment);

struct CrcCheck {
  bool ok = false;
  std::uint32_t calCrc = 0;
  std::optional<Error> err;  // "dataSegment empty"
};
CrcCheck VerifyCrc(std::string_view dataSegment, std::uint32_t crc);

// Bytes behind the first `head` (from the start when absent) up to the first
// `tail` after that (the end when absent). Never fails.
std::string_view ExtractDataByHeadAndTail(std::string_view dataSegment, std::string_view head,
                                          std::string_view tail);

// ---- SM4 data areas (HJ 212-2025)

// The 16 key bytes of a station.
using Sm4Key = std::array<unsigned char, 16>;

// The keys of one station: the key in use first, then, while a key is being
// replaced, the previous one.
struct Sm4Keys {
  std::array<Sm4Key, 2> key{};
  std::size_t count = 0;
};

// The keys of the stations that encrypt their data area, by MN.
class KeyLookup {
 public:
  virtual ~KeyLookup() = default;
  // Fills `keys` and returns true when `mn` has at least one key.
  virtual bool Find(std::string_view mn, Sm4Keys& keys) const = 0;
};

// The data area of a frame is the bytes between "CP=&&" and the closing "&&"
// in front of the CRC. It is encrypted with SM4-ECB without padding in whole
// 16-byte blocks; a shorter tail stays plain. Both write the frame with its
// data area transformed into `out` (same length); an error when the frame
// has no data area or the cipher is unavailable.
Status DecryptDataArea(std::string_view frame, const Sm4Key& key, std::string& out);
Status EncryptDataArea(std::string_view frame, const Sm4Key& key, std::string& out);

// ---- decoding and parsing

// Why Decode/Parse rejected a frame, for counting rejects by reason.
enum class FrameErrorKind {
  None,       // not an error of Decode/Parse
  TooShort,   // fewer than 12 bytes: cannot hold the envelope
  Envelope,   // header, tail or length field wrong ("data package check err")
  Crc,        // CRC mismatch, or no data segment to compute it over
  Malformed,  // a CP pair without "="
};
// The kind carried by an error returned from Decode/Parse (also through
// wrapping causes); None for any other error.
FrameErrorKind KindOf(const Error& e);

// Payload attached to the errors of Decode/Parse.
struct FrameErrorPayload : ErrorPayload {
  explicit FrameErrorPayload(FrameErrorKind k) : kind(k) {}
  FrameErrorKind kind;
};

// Pairs of one package in the order met; a later key replaces the earlier.
using PairMap = std::vector<std::pair<std::string, std::string>>;

struct Hjt212Package {
  std::string QN;
  std::int64_t ST = 0;
  std::int64_t CN = 0;
  std::string MN;
  std::string PW;
  std::int64_t PNum = 0;
  std::int64_t Flag = 0;
  std::map<std::int64_t, PairMap> Package;  // the CP pairs under package 1
};

// Envelope check then field extraction.
Result<Hjt212Package> Decode(std::string_view frame);

// A measurement value: a float for the -Rtd/-Min/... classes, text for Flag keys.
using ParseValue = std::variant<double, std::string>;

// Small flat map of the values of one packet (few keys; linear search).
class ValueMap {
 public:
  const ParseValue* Find(std::string_view key) const;
  void Set(std::string key, ParseValue v);  // replaces an existing key
  // Appends without looking for `key`; the caller knows it is not present.
  void AppendNew(std::string key, ParseValue v) {
    items_.emplace_back(std::move(key), std::move(v));
  }
  void AppendNew(std::string_view key, double v) {
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(v));
  }
  void AppendNew(std::string_view key, std::string_view text) {
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::in_place_type<std::string>, text));
  }
  void Reserve(std::size_t n) { items_.reserve(n); }
  void Clear() { items_.clear(); }  // keeps the capacity
  std::size_t capacity() const { return items_.capacity(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, ParseValue>> items_;
};

struct ParseResult {
  std::string ID;         // "id": the MN as extracted
  std::string CID;        // "cid": always empty
  std::int64_t Time = 0;  // "time": ms since the epoch
  std::string CN;         // "up" + CN
  ValueMap Values;        // "values"
  // Time is the frame's own DataTime (not written out); otherwise it is the
  // time of parsing.
  bool HasDataTime = false;
};

// The whole packet; on success the list holds exactly one result. Bad values
// are logged (no context fields) and left out.
Result<std::vector<ParseResult>> Parse(std::string_view data);
// The same, for stations that may encrypt: when the frame's MN has a key in
// `keys` and the CRC over the received bytes fails (or its data segment holds
// bytes outside printable ASCII, which no plain frame does), the data area is
// decrypted and the frame is checked and parsed again as plaintext, with each
// of the station's keys in turn; when none fits, the frame counts as received
// (its error is the one of the received bytes). A station with a key may
// still send plain frames.
Result<std::vector<ParseResult>> Parse(std::string_view data, const KeyLookup* keys);
// The same, into `r`, whose strings and values keep their capacity: a caller
// parsing frame after frame reuses one result instead of allocating it.
Status ParseInto(std::string_view data, const KeyLookup* keys, ParseResult& r);

// Header fields of a frame, read without checking it (views into `frame`).
// The header precedes the data area, so it reads the same on encrypted frames.
// A field the frame does not carry is a null view (data() == nullptr), one
// it carries empty ("PW=;") an empty view into the frame.
struct FrameHeader {
  std::string_view QN;
  std::string_view PW;
  std::string_view MN;
  std::int64_t ST = 0;
  std::int64_t CN = 0;
  std::int64_t Flag = 0;
  std::string_view STText;  // ST as the station sent it (answers repeat it)
};
FrameHeader PeekHeader(std::string_view frame);

// Flag bits: bit 0 asks for an answer; bits 2 to 7 are the protocol version,
// 000001 for HJ 212-2017 and 000010 for HJ 212-2025.
inline constexpr bool AnswerWanted(std::int64_t flag) {
  return (flag & 1) != 0;
}
inline constexpr bool Is2025(std::int64_t flag) {
  return ((flag >> 2) & 0x3F) == 2;
}
// Data uploads: 2000-2999 and the 2025 uploads 3015, 3019 and 3020.
inline constexpr bool IsDataUpload(std::int64_t cn) {
  return (cn >= 2000 && cn <= 2999) || cn == 3015 || cn == 3019 || cn == 3020;
}

// ---- answers to stations

// The frame around a data segment: "##", four length digits, the segment, the
// CRC in upper-case hex, CR LF.
std::string FrameOf(std::string_view segment);

// The answer a frame asks for with Flag bit 0, framed: the data answer (CN
// 9014) to a data upload, the heartbeat answer (CN 9013) to a CN 9015, each
// with Flag 4 to a 2017 station and 8 to a 2025 one; QN, PW and MN echoed
// when the frame carries them, ST 91, an empty CP. None for any other frame. The caller decides
// whether the frame was stored and so deserves its answer.
std::optional<std::string> AnswerFor(const FrameHeader& h);
// The notification answer (CN 9013) to any frame, in the same form: what a
// station's request that we act on (its CN 1013) gets when its Flag asks.
std::string NotificationAnswer(const FrameHeader& h);

// yyyyMMddHHmmss in the host's local time zone, optionally followed by a
// fraction of the second ("." or "," and digits), to ms since the epoch.
Result<std::int64_t> parseTimeToMilliseconds(std::string_view dataTimeStr);

// Re-reads the time-zone setting (tzset) and drops the cached zone offsets of
// parseTimeToMilliseconds; call after changing TZ inside the process.
void ReloadLocalTimeZone();

}  // namespace hj::protocol
