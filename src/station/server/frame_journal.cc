#include "station/server/frame_journal.h"

#include <algorithm>

namespace hj::station {

namespace {

// The length of `s` cut to at most `max` bytes at a UTF-8 character boundary.
std::size_t CutLength(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++k) --n;
  return n;
}

// Cuts `s` to at most `max` bytes at a UTF-8 character boundary.
bool CutTo(std::string& s, std::size_t max) {
  const std::size_t n = CutLength(s, max);
  if (n == s.size()) return false;
  s.resize(n);
  return true;
}

// Heap bytes of a string beyond the object itself (short strings live inside).
std::size_t HeapBytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

// A station's own memory: its map node, key, frame list and recency entry.
std::size_t StationCost(const std::string& mn) {
  return 2 * sizeof(void*) + sizeof(std::string) + 64 /* map node, vector, recency */ +
         2 * HeapBytes(mn) + FrameJournal::kFramesPerStation * sizeof(void*);
}

bool FieldNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view OutcomeName(FrameOutcome o) {
  switch (o) {
    case FrameOutcome::Published:
      return "published";
    case FrameOutcome::Duplicate:
      return "duplicate";
    case FrameOutcome::Command:
      return "command";
    case FrameOutcome::Crc:
      return "crc";
    case FrameOutcome::Envelope:
      return "envelope";
    case FrameOutcome::Malformed:
      return "malformed";
    case FrameOutcome::UnknownMn:
      return "unknownMn";
    case FrameOutcome::NoMatchingTag:
      return "noMatchingTag";
    case FrameOutcome::Refused:
      return "refused";
    case FrameOutcome::Failed:
      return "failed";
  }
  return "failed";
}

std::string MaskPassword(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t p = text.find("PW=", i);
    if (p == std::string_view::npos) break;
    // "##0101PW=…": the field right behind the frame's four length digits.
    const bool afterHeader = p == 6 && text.starts_with("##");
    if (p > 0 && FieldNameChar(text[p - 1]) && !afterHeader) {
      out.append(text.substr(i, p + 3 - i));
      i = p + 3;
      continue;
    }
    out.append(text.substr(i, p + 3 - i));
    std::size_t e = p + 3;
    while (e < text.size() && text[e] != ';' && text[e] != '&' && text[e] != '\r' &&
           text[e] != '\n' && text[e] != ',' && text[e] != ' ' && text[e] != '"')
      ++e;
    if (e > p + 3) out += "******";
    i = e;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Cuts the detail and the text to their limits (outside the lock); the text
// as it is to be kept.
std::string_view FrameJournal::CutEntry(JournalEntry& e, std::string_view text) {
  const std::size_t textLen = CutLength(text, kMaxTextBytes);
  e.truncated = e.truncated || textLen < text.size();
  CutTo(e.detail, kMaxDetailBytes);
  e.detail.shrink_to_fit();
  return text.substr(0, textLen);
}

void FrameJournal::Record(std::string_view mn, bool configured, JournalEntry e) {
  std::string text = std::move(e.text);
  e.text.clear();
  Record(mn, configured, std::move(e), text);
}

void FrameJournal::Record(std::string_view mn, bool configured, JournalEntry e,
                          std::string_view text) {
  Handle once;
  Record(once, mn, configured, std::move(e), text);
}

void FrameJournal::Record(Handle& h, std::string_view mn, bool configured, JournalEntry e,
                          std::string_view text) {
  text = CutEntry(e, text);
  std::lock_guard lk(mu_);
  if (!h.Holds(this, generation_, mn)) h.Fill(this, generation_, mn, StationOf(mn, configured));
  Keep(h.where_, configured, std::move(e), text);
}

FrameJournal::StationMap::iterator FrameJournal::StationOf(std::string_view mn, bool configured) {
  auto it = stations_.find(mn);
  if (it != stations_.end()) return it;
  it = stations_.try_emplace(std::string(mn)).first;
  Station& st = it->second;
  st.frames.reserve(kFramesPerStation);
  st.configured = configured;
  if (!configured) {
    unknownRecency_.push_front(it->first);
    st.recency = unknownRecency_.begin();
  }
  bytes_ += StationCost(it->first);
  return it;
}

void FrameJournal::Keep(StationMap::iterator it, bool configured, JournalEntry e,
                        std::string_view text) {
  const std::string& mn = it->first;
  Station& st = it->second;
  if (st.configured != configured) {
    if (!st.configured) unknownRecency_.erase(st.recency);
    st.configured = configured;
    if (!configured) {
      unknownRecency_.push_front(mn);
      st.recency = unknownRecency_.begin();
    }
  } else if (!configured) {
    unknownRecency_.splice(unknownRecency_.begin(), unknownRecency_, st.recency);
  }
  NodeList::iterator node;
  if (st.frames.size() >= kFramesPerStation) {
    // The station's oldest frame makes room: its node and text buffer take
    // the new frame, so a station that keeps sending costs no allocation
    // here (its frames are of much the same length).
    node = st.frames.front();
    st.frames.erase(st.frames.begin());
    bytes_ -= node->cost;
    order_.splice(order_.end(), order_, node);
    std::string buffer = std::move(node->entry.text);
    node->entry = std::move(e);
    node->entry.text = std::move(buffer);
  } else {
    order_.push_back(Node{mn, std::move(e), 0});
    node = std::prev(order_.end());
  }
  node->entry.text.assign(text);
  node->cost = sizeof(Node) + 2 * sizeof(void*) + HeapBytes(node->mn) +
               HeapBytes(node->entry.remote) + HeapBytes(node->entry.text) +
               HeapBytes(node->entry.detail) + sizeof(NodeList::iterator);
  bytes_ += node->cost;
  st.frames.push_back(node);
  // Unknown MNs beyond their bound, then the oldest frames of any station
  // beyond the budget (never the frame just kept).
  while (unknownRecency_.size() > kMaxUnknown) ForgetStation(unknownRecency_.back());
  while (bytes_ > budget_ && order_.size() > 1) {
    auto oldest = order_.begin();
    auto sit = stations_.find(oldest->mn);
    DropOldestOf(sit->second);
    if (sit->second.frames.empty()) ForgetStation(sit->first);
  }
}

void FrameJournal::DropNode(NodeList::iterator it) {
  bytes_ -= it->cost;
  order_.erase(it);
}

void FrameJournal::DropOldestOf(Station& st) {
  if (st.frames.empty()) return;
  DropNode(st.frames.front());
  st.frames.erase(st.frames.begin());
}

void FrameJournal::ForgetStation(const std::string& mnRef) {
  const std::string mn = mnRef;  // may refer into the recency list
  auto it = stations_.find(mn);
  if (it == stations_.end()) return;
  for (auto n : it->second.frames) DropNode(n);
  if (!it->second.configured) unknownRecency_.erase(it->second.recency);
  bytes_ -= StationCost(it->first);
  stations_.erase(it);
  ++generation_;
}

std::vector<JournalEntry> FrameJournal::Frames(std::string_view mn) const {
  std::lock_guard lk(mu_);
  std::vector<JournalEntry> out;
  auto it = stations_.find(std::string(mn));
  if (it == stations_.end()) return out;
  for (auto n : it->second.frames) out.push_back(n->entry);
  return out;
}

std::size_t FrameJournal::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::size_t FrameJournal::FrameCount() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

std::size_t FrameJournal::StationCount() const {
  std::lock_guard lk(mu_);
  return stations_.size();
}

void FrameJournal::Clear() {
  std::lock_guard lk(mu_);
  order_.clear();
  stations_.clear();
  unknownRecency_.clear();
  bytes_ = 0;
  ++generation_;
}

FrameJournal& Journal() {
  static FrameJournal j;
  return j;
}

}  // namespace hj::station
