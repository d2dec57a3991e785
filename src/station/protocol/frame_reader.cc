#include <algorithm>
#include <cstring>

#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace hj::protocol {

namespace {

constexpr std::size_t kStartBufSize = 1024;
// "##", four length digits, CRC, CR LF around the data segment.
constexpr std::size_t kEnvelopeBytes = 12;

// The four length digits at the start of `frame` ("##" first), when they are
// four decimal digits.
std::optional<std::size_t> DeclaredLength(std::string_view frame) {
  if (frame.size() < 6) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = frame[i];
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The CRC field of `frame` (from "##" through CR LF), when it is four
// hexadecimal digits.
std::optional<std::uint32_t> CrcField(std::string_view frame) {
  if (frame.size() <= kEnvelopeBytes) return std::nullopt;
  std::uint32_t received = 0;
  for (char c : frame.substr(frame.size() - 6, 4)) {
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    received = received * 16 + d;
  }
  return received;
}

// Whether `frame` decrypts, with one of its MN's keys, to printable text
// whose CRC matches. Printable, since past the plain tail the CRC register
// carries only eight bits: a wrong key or a frame that is no frame matches
// it about once in 256 times.
bool DecryptsToAFrame(std::string_view frame, const KeyLookup* keys,
                      std::optional<std::uint32_t> received) {
  if (!keys || !received) return false;
  const std::size_t n = frame.size() - kEnvelopeBytes;
  Sm4Keys found;
  if (!keys->Find(detail::TrimBlank(PeekHeader(frame).MN), found)) return false;
  thread_local std::string plain;
  for (std::size_t i = 0; i < found.count; ++i) {
    if (DecryptDataArea(frame, found.key[i], plain).ok() &&
        CalCrc(std::string_view(plain).substr(6, n)) == *received && !detail::BinaryDataArea(plain))
      return true;
  }
  return false;
}

// Whether the CRC field of `frame` matches its data segment as received or,
// when its MN has keys, after decrypting the data area with one of them.
bool CrcChecks(std::string_view frame, const KeyLookup* keys) {
  const auto received = CrcField(frame);
  if (!received) return false;
  if (CalCrc(frame.substr(6, frame.size() - kEnvelopeBytes)) == *received) return true;
  return DecryptsToAFrame(frame, keys, received);
}

// A frame by itself: its length digits give its length and its CRC checks.
bool Checks(std::string_view frame, const KeyLookup* keys) {
  const auto declared = DeclaredLength(frame);
  return declared && *declared + kEnvelopeBytes == frame.size() && CrcChecks(frame, keys);
}

bool HasKey(std::string_view frame, const KeyLookup* keys) {
  Sm4Keys found;
  return keys && keys->Find(detail::TrimBlank(PeekHeader(frame).MN), found);
}

// Whether a complete frame that checks begins at the first "##" at or after
// `from` (and ends no later than `until`).
bool CompleteFrameFrom(std::string_view data, std::size_t from, std::size_t until,
                       const KeyLookup* keys) {
  const std::size_t head = data.find("##", from);
  if (head == std::string_view::npos) return false;
  const std::size_t crlf = data.find("\r\n", head);
  if (crlf == std::string_view::npos || crlf + 2 > until) return false;
  return Checks(data.substr(head, crlf + 2 - head), keys);
}

}  // namespace

SplitResult Split(std::string_view data, bool atEOF, std::size_t limit, const KeyLookup* keys) {
  SplitResult r;
  const std::size_t head = data.find("##");
  if (head == std::string_view::npos) return r;
  const std::size_t crlf = data.find("\r\n", head);
  if (crlf == std::string_view::npos) return r;
  const std::size_t end = crlf + 2;
  const std::string_view cut = data.substr(head, end - head);
  auto take = [&](std::size_t from, std::size_t to) {
    r.advance = to;
    r.token = data.substr(from, to - from);
    return r;
  };
  // Another reading exists only when a second "##" lies inside the bytes up
  // to the CR LF or the length digits declare a longer frame; otherwise the
  // frame ends at its CR LF without looking further (no CRC here).
  const std::size_t inner = data.find("##", head + 1);
  const auto declared = DeclaredLength(cut);
  const bool longer = declared && head + *declared + kEnvelopeBytes > end;
  if ((inner == std::string_view::npos || inner + 2 > crlf) && !longer) return take(head, end);
  if (CrcChecks(cut, keys)) return take(head, end);

  // A stray "#" or garbage with "##" in front of a frame.
  for (std::size_t p = inner; p != std::string_view::npos && p + 2 <= crlf;
       p = data.find("##", p + 1)) {
    if (Checks(data.substr(p, end - p), keys)) return take(p, end);
  }

  // A CR LF inside the encrypted data area of a station with a key.
  for (std::size_t p = head; p != std::string_view::npos && p + 2 <= crlf;
       p = data.find("##", p + 1)) {
    const auto len = DeclaredLength(data.substr(p));
    if (!len) continue;
    const std::size_t want = p + *len + kEnvelopeBytes;
    if (want <= end || want - head > limit || !HasKey(data.substr(p, end - p), keys)) continue;
    // A complete frame behind the CR LF shows that this one was cut short.
    if (CompleteFrameFrom(data, end, std::min(want, data.size()), keys)) break;
    if (data.size() < want) {
      if (atEOF) continue;
      return r;  // the rest of the declared frame may still come
    }
    // Only a decrypted data area holds a CR LF: a plain frame never does.
    const std::string_view whole = data.substr(p, want - p);
    if (whole.ends_with("\r\n") && DecryptsToAFrame(whole, keys, CrcField(whole)))
      return take(p, want);
  }
  return take(head, end);
}

FrameReader::FrameReader(std::size_t maxBufferSize, const KeyLookup* keys)
    : buf_(kStartBufSize, '\0'), max_(maxBufferSize), keys_(keys) {}

FrameReader::Step FrameReader::Next() {
  Step s;
  if (finished_) {
    s.state = State::Finished;
    s.err = result_;
    return s;
  }
  const bool pending = eof_ || readErr_.has_value();
  if (end_ > start_ || pending) {
    const std::string_view data(buf_.data() + start_, end_ - start_);
    SplitResult r = Split(data, pending, std::max(max_, kStartBufSize), keys_);
    if (r.token) {
      start_ += r.advance;
      if (start_ == end_) start_ = end_ = 0;
      s.state = State::Frame;
      s.frame = *r.token;
      return s;
    }
    // Bytes in front of the first "##" never become part of a frame: drop
    // them now (keeping a last "#", which may be the first of a header).
    if (!data.empty()) {
      std::size_t head = data.find("##");
      if (head == std::string_view::npos) head = data.back() == '#' ? data.size() - 1 : data.size();
      start_ += head;
      if (start_ == end_) start_ = end_ = 0;
    }
  }
  if (pending) {
    finished_ = true;
    result_ = readErr_;
    s.state = State::Finished;
    s.err = result_;
    return s;
  }
  // Make room: move the unconsumed bytes to the front once the buffer is full
  // or more than half of it has been consumed.
  if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) {
      finished_ = true;
      result_ = Error(std::string(kFrameTooLong));
      s.state = State::Finished;
      s.err = result_;
      return s;
    }
    std::string grown(std::min(buf_.size() * 2, max_), '\0');
    std::memcpy(grown.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_.swap(grown);
  }
  s.state = State::NeedMore;
  return s;
}

char* FrameReader::SpaceData() {
  return buf_.data() + end_;
}

std::size_t FrameReader::SpaceSize() const {
  return finished_ ? 0 : buf_.size() - end_;
}

void FrameReader::Commit(std::size_t n) {
  end_ += std::min(n, buf_.size() - end_);
}

void FrameReader::SetEof() {
  eof_ = true;
}

void FrameReader::SetError(Error e) {
  if (!readErr_) readErr_ = std::move(e);
}

std::size_t FrameReader::Buffered() const {
  return end_ - start_;
}

std::size_t FrameReader::Unfinished() const {
  const std::size_t n = end_ - start_;
  return n >= 2 && buf_[start_] == '#' && buf_[start_ + 1] == '#' ? n : 0;
}

std::size_t FrameReader::Capacity() const {
  return buf_.size();
}

void FrameReader::Shrink() {
  if (end_ != start_ || buf_.size() <= kStartBufSize) return;
  std::string(kStartBufSize, '\0').swap(buf_);
  start_ = end_ = 0;
}

}  // namespace hj::protocol
