#include <algorithm>
#include <cstring>

#include "station/protocol/hj212.h"

namespace hj::protocol {

namespace {
constexpr std::size_t kStartBufSize = 1024;
}

SplitResult Split(std::string_view data, bool /*atEOF*/) {
  SplitResult r;
  std::size_t head = data.find("##");
  if (head == std::string_view::npos) return r;
  std::size_t crlf = data.find("\r\n", head);
  if (crlf == std::string_view::npos) return r;
  r.advance = crlf + 2;
  r.token = data.substr(head, r.advance - head);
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
    SplitResult r = Split(std::string_view(buf_.data() + start_, end_ - start_), pending);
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

}  // namespace hj::protocol
