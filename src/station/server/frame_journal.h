// The last few frames of each station and what became of them, for the
// station console: the raw text (an encrypted data area decrypted) and the
// points it gave or the reason it was dropped.
//
// Bounded on every side: at most kFramesPerStation frames per MN, each text
// cut to kMaxTextBytes and each outcome to kMaxDetailBytes; MNs that no
// device carries are kept only for the kMaxUnknown most recently seen; and
// all of it within a process-wide byte budget, beyond which the oldest
// frames of any station go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/entry_handle.h"
#include "common/string_map.h"

namespace hj::station {

// What became of a frame.
enum class FrameOutcome : std::uint8_t {
  Published,      // its points are in the outbox
  Duplicate,      // a retransmission: not published again
  Command,        // a command or heartbeat without values
  Crc,            // rejected: CRC
  Envelope,       // rejected: header, length or tail
  Malformed,      // rejected: data segment
  UnknownMn,      // no device carries its MN
  NoMatchingTag,  // no tag of the MN's devices matched its values
  Refused,        // the outbox refused a point
  Failed,         // processing failed unexpectedly
};
std::string_view OutcomeName(FrameOutcome o);

struct JournalEntry {
  std::int64_t timeMs = 0;  // arrival, ms since the epoch
  std::string remote;       // ip:port of the connection
  // The frame as received (an encrypted data area decrypted), at most
  // kMaxTextBytes; the password is masked when it is shown (MaskPassword).
  std::string text;
  std::uint32_t length = 0;  // bytes of the whole frame
  bool truncated = false;    // text holds only the first kMaxTextBytes
  bool encrypted = false;    // text shows the decrypted data area
  FrameOutcome outcome = FrameOutcome::Failed;
  // Published: empty (the points are derived from the text when shown), or
  // for a truncated frame a JSON array of its points
  // ([{"table","device","time","fields":{}}]); otherwise the reason as text,
  // password masked. At most kMaxDetailBytes.
  std::string detail;
};

class FrameJournal {
 public:
  static constexpr std::size_t kFramesPerStation = 4;
  static constexpr std::size_t kMaxTextBytes = 1024;
  static constexpr std::size_t kMaxDetailBytes = 1024;
  static constexpr std::size_t kMaxUnknown = 256;
  static constexpr std::size_t kDefaultBudget = 16u << 20;

  explicit FrameJournal(std::size_t budgetBytes = kDefaultBudget) : budget_(budgetBytes) {}
  FrameJournal(const FrameJournal&) = delete;
  FrameJournal& operator=(const FrameJournal&) = delete;

  // Keeps `e` as the newest frame of `mn`; `configured` tells whether a
  // device carries the MN (otherwise it counts against kMaxUnknown). The
  // text and detail are cut to their limits here.
  void Record(std::string_view mn, bool configured, JournalEntry e);
  // The same with the frame's text given apart (e.text is not used): it is
  // copied into the buffer of the frame it replaces.
  void Record(std::string_view mn, bool configured, JournalEntry e, std::string_view text);

  // Where a caller last found an MN's frames, so that its next frames of the
  // same MN skip the search; valid until the journal forgets a station.
  class Handle;
  void Record(Handle& h, std::string_view mn, bool configured, JournalEntry e,
              std::string_view text);
  // The frames kept for `mn`, oldest first.
  std::vector<JournalEntry> Frames(std::string_view mn) const;

  // Bytes held (the entries' memory as counted against the budget), frames
  // and stations kept.
  std::size_t Bytes() const;
  std::size_t FrameCount() const;
  std::size_t StationCount() const;
  std::size_t Budget() const { return budget_; }

  // Forgets everything (tests).
  void Clear();

 private:
  struct Node {
    std::string mn;
    JournalEntry entry;
    std::size_t cost = 0;
  };
  using NodeList = std::list<Node>;
  struct Station {
    std::vector<NodeList::iterator> frames;  // oldest first, at most kFramesPerStation
    bool configured = false;
    std::list<std::string>::iterator recency;  // unknown MNs only
  };

  using StationMap = StringMap<Station>;
  static std::string_view CutEntry(JournalEntry& e, std::string_view text);
  // mu_ held; entered when missing, as `configured` says.
  StationMap::iterator StationOf(std::string_view mn, bool configured);
  void Keep(StationMap::iterator it, bool configured, JournalEntry e,
            std::string_view text);           // mu_ held
  void DropOldestOf(Station& st);             // mu_ held
  void DropNode(NodeList::iterator it);       // mu_ held; leaves the station's list alone
  void ForgetStation(const std::string& mn);  // mu_ held

  const std::size_t budget_;
  mutable std::mutex mu_;
  NodeList order_;  // every frame kept, oldest first
  StationMap stations_;
  std::list<std::string> unknownRecency_;  // unknown MNs, most recently seen first
  std::size_t bytes_ = 0;
  std::uint64_t generation_ = 0;  // counts stations forgotten: handles before are void
};

class FrameJournal::Handle : public EntryHandle<FrameJournal, StationMap::iterator> {};

// The process's journal, filled by the station connections.
FrameJournal& Journal();

// `text` with the value of every PW field (the station's password) replaced
// by "******": a "PW=" at the start or after a character that cannot be part
// of a field name, up to the next ';', '&' or line end.
std::string MaskPassword(std::string_view text);

}  // namespace hj::station
