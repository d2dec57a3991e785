#include <algorithm>
#include <cstring>

#include "station/protocol/hj212.h"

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

// Whether the CRC field of `frame` (from "##" through CR LF) matches its data
// segment: then the frame ends here whatever its length digits say.
bool CrcMatches(std::string_view frame) {
  if (frame.size() <= kEnvelopeBytes) return false;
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
      return false;
    received = received * 16 + d;
  }
  return CalCrc(frame.substr(6, frame.size() - kEnvelopeBytes)) == received;
}

}  // namespace

SplitResult Split(std::string_view data, bool atEOF, std::size_t limit) {
  SplitResult r;
  std::size_t head = data.find("##");
  if (head == std::string_view::npos) return r;
  std::size_t crlf = data.find("\r\n", head);
  if (crlf == std::string_view::npos) return r;
  std::size_t end = crlf + 2;
  // A CR LF inside an encrypted data area: the declared frame is longer.
  if (auto declared = DeclaredLength(data.substr(head))) {
    const std::size_t want = head + *declared + kEnvelopeBytes;
    if (want > end && want <= limit && !CrcMatches(data.substr(head, end - head))) {
      if (data.size() >= want) {
        if (data.substr(want - 2, 2) == "\r\n") end = want;
      } else if (!atEOF) {
        return r;  // the rest of the declared frame may still come
      }
    }
  }
  r.advance = end;
  r.token = data.substr(head, end - head);
  return r;
}

FrameReader::FrameReader(std::size_t maxBufferSize)
    : buf_(kStartBufSize, '\0'), max_(maxBufferSize) {}

FrameReader::Step FrameReader::Next() {
  Step s;
  if (finished_) {
    s.state = State::Finished;
    s.err = result_;
    return s;
  }
  const bool pending = eof_ || readErr_.has_value();
  if (end_ > start_ || pending) {
    SplitResult r = Split(std::string_view(buf_.data() + start_, end_ - start_), pending,
                          std::max(max_, kStartBufSize));
    if (r.token) {
      start_ += r.advance;
      if (start_ == end_) start_ = end_ = 0;
      s.state = State::Frame;
      s.frame = *r.token;
      return s;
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

std::size_t FrameReader::Capacity() const {
  return buf_.size();
}

void FrameReader::Shrink() {
  if (end_ != start_ || buf_.size() <= kStartBufSize) return;
  std::string(kStartBufSize, '\0').swap(buf_);
  start_ = end_ = 0;
}

}  // namespace hj::protocol
