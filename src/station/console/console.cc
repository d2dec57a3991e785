/*
 * Builds the console's HTTP answers: the compiled-in page files, a JSON view of one station, and a
 * JSON trace of pasted frames. Install stores the options and registers the routes; each handler
 * turns the request path or body into arguments for one of the builders. Station and decode
 * requests first take a shared pointer to the device registry and keep it until the JSON is
 * finished, so the raw pointer passed down stays valid. A null registry is accepted throughout and
 * yields output without devices. The options are the only state changed here, guarded by a mutex,
 * because handlers read them after Install has set them.
 */
#include "station/console/console.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "runtime/convert/convert.h"
#include "runtime/convert/tag_json.h"
#include "station/keys/key_store.h"
#include "station/model/strings.h"
#include "station/protocol/hj212.h"
#include "station/server/device_mgr.h"
#include "station/server/frame_journal.h"

namespace hj::station::console {

// A const object at namespace scope has internal linkage by default; extern is what lets these two
// names refer to a table defined in another source file.
extern const Asset kAssets[];
extern const std::size_t kAssetCount;

namespace {

// Most devices and tags per device one station's page lists.
constexpr std::size_t kMaxDevices = 100;
// Both limits apply to the station page's device list only; matching a decoded frame goes through
// all devices and tags.
constexpr std::size_t kMaxTags = 500;
// Frames a decode request may hold, and the longest frame it takes.
constexpr std::size_t kDecodeBufferSize = 32 * 1024;

// Wall-clock milliseconds, so two calls can go backwards when the system time is set.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Content security policy of the page: its own script and style only, data
// from its own origin only; nothing inline, nothing from elsewhere.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

diag::PageResponse Json(std::string body, int status = 200) {
  diag::PageResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

diag::PageResponse Text(int status, std::string body) {
  diag::PageResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// An empty path means index.html, which is how "/", "/ui" and "/ui/" reach the same page. The
// policy header goes only on files that were found, not on the 404 text.
diag::PageResponse ServeAsset(std::string_view path) {
  const Asset* a = FindAsset(path.empty() ? "index.html" : path);
  if (!a) return Text(404, "404 page not found\n");
  diag::PageResponse r;
  r.contentType = std::string(a->contentType);
  r.body = std::string(a->body);
  r.headers.emplace_back("Content-Security-Policy", kPolicy);
  return r;
}

// "configured" separates two cases that both show no devices: it is false when there is no
// registry or the MN is not in it, and true when the MN is known but its list is empty.
void WriteDevices(json::Writer& w, const DeviceMgr* mgr, std::string_view mn) {
  const DeviceList* devs = mgr ? mgr->GetDevices(mn) : nullptr;
  w.Key("configured").Bool(devs != nullptr);
  w.Key("devices").BeginArray();
  std::size_t shown = 0;
  if (devs) {
    for (const RegisteredDevice* d : *devs) {
      if (shown == kMaxDevices) break;
      ++shown;
      w.BeginObject();
      w.Key("id").String(d->Id).Key("table").String(d->ModelId);
      w.Key("useServerTime").Bool(d->UseServerTimeFromTable == "serverTime");
      w.Key("tags").BeginArray();
      // The conditional yields a temporary vector, which the const reference keeps alive until the
      // end of this iteration. A device without Tags is written with an empty list.
      const auto& tags = d->Tags ? d->Tags->tags : std::vector<Tag>{};
      for (std::size_t i = 0; i < tags.size() && i < kMaxTags; ++i) {
        const Tag& t = tags[i];
        w.BeginObject();
        convert::WriteTagMembers(w, t);
        w.Key("cn").String(t.CN).Key("pollutantCode").String(t.PollutantCode);
        w.Key("fieldType").String(t.FieldType);
        w.EndObject();
      }
      w.EndArray();
      // Tells the page how much was cut off: 620 tags list 500 and give 120 here, while 500 or
      // fewer give 0.
      w.Key("moreTags").Uint(tags.size() > kMaxTags ? tags.size() - kMaxTags : 0);
      w.Key("commands").BeginArray();
      for (const Command& c : d->Commands) {
        w.BeginObject().Key("id").String(c.Id).Key("name").String(c.Name);
        w.Key("cn").String(c.Ops.empty() ? std::string() : c.Ops.front().Value).EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
  }
  w.EndArray();
  // The comparison comes first because both sizes are unsigned. With 130 devices the loop stops at
  // 100 and this is 30.
  w.Key("moreDevices").Uint(devs && devs->size() > shown ? devs->size() - shown : 0);
}

// Numbers stay JSON numbers and text stays text. A value that is not a double must be a string,
// since std::get throws otherwise.
void WriteParseValue(json::Writer& w, const protocol::ParseValue& v) {
  if (const double* d = std::get_if<double>(&v))
    w.Float64(*d);
  else
    w.String(std::get<std::string>(v));
}

// The fields one device would take from a parsed packet, with the raw value
// and the value after the tag's scaling, rounding and multiplier (the range
// rules depend on the previous value and are left out).
std::size_t WriteDeviceMatch(json::Writer& w, const RegisteredDevice& d,
                             const protocol::ParseResult& r) {
  std::size_t matched = 0;
  w.BeginObject().Key("id").String(d.Id).Key("table").String(d.ModelId);
  w.Key("fields").BeginArray();
  if (d.Tags) {
    // tags and matches are parallel arrays: entry i of matches holds the CN and key under which
    // tag i is found, so they must have the same length and order.
    for (std::size_t i = 0; i < d.Tags->tags.size(); ++i) {
      const auto& m = d.Tags->matches[i];
      if (m.cn != r.CN) continue;
      const protocol::ParseValue* v = r.Values.Find(m.key);
      if (!v) continue;
      ++matched;
      w.BeginObject().Key("tag").String(d.Tags->tags[i].ID).Key("key").String(m.key);
      w.Key("raw");
      WriteParseValue(w, *v);
      w.Key("value");
      // Only numbers go through the conversion; for text, "value" repeats "raw".
      if (const double* x = std::get_if<double>(v)) {
        convert::Decimal out = convert::Value(d.Tags->tags[i], convert::Decimal::FromFloat64(*x));
        w.Float64(out.Float64());
      } else {
        WriteParseValue(w, *v);
      }
      w.EndObject();
    }
  }
  w.EndArray();
  // With no matched field the object still appears, carrying a reason, so the page can show why
  // the device took nothing.
  if (matched == 0)
    w.Key("reason").String(
        fmt::format("no tag of this device has CN {} and a key of the packet", r.CN));
  w.EndObject();
  return matched;
}

std::string_view KindName(protocol::FrameErrorKind k) {
  switch (k) {
    case protocol::FrameErrorKind::Crc:
      return "crc";
    case protocol::FrameErrorKind::TooShort:
    case protocol::FrameErrorKind::Envelope:
      return "envelope";
    case protocol::FrameErrorKind::Malformed:
      return "malformed";
    case protocol::FrameErrorKind::None:
      break;
  }
  return "failed";
}

// The header is peeked before the full parse, so a frame that Parse rejects still shows its header
// fields beside the error.
void WriteDecodedFrame(json::Writer& w, std::string_view frame, const DeviceMgr* mgr) {
  const protocol::FrameHeader h = protocol::PeekHeader(frame);
  const std::string_view mn = TrimSpace(h.MN);
  w.BeginObject();
  // The text is cut to the journal's limit, while "length" below gives the size of the whole
  // frame.
  w.Key("text").String(MaskPassword(frame.substr(0, FrameJournal::kMaxTextBytes)));
  w.Key("length").Uint(frame.size());
  w.Key("header").BeginObject();
  w.Key("qn").String(h.QN).Key("st").Int(h.ST).Key("cn").Int(h.CN).Key("mn").String(h.MN);
  // The fixed mask does not reveal the password's length; an empty PW stays empty, so the page can
  // tell that none was sent.
  w.Key("flag").Int(h.Flag).Key("pw").String(h.PW.empty() ? "" : "******");
  w.Key("protocol").Int(protocol::Is2025(h.Flag) ? 2025 : 2017);
  w.Key("answerWanted").Bool(protocol::AnswerWanted(h.Flag));
  w.EndObject();
  const KeyStore& keys = StationKeys();
  auto parsed = protocol::Parse(frame, keys.HasKeys() ? &keys : nullptr);
  if (!parsed.ok()) {
    w.Key("ok").Bool(false);
    w.Key("outcome").String(KindName(protocol::KindOf(parsed.error())));
    // Masked like the text, because a parser message may quote part of the frame.
    w.Key("error").String(MaskPassword(parsed.error().message()));
    w.EndObject();
    return;
  }
  w.Key("ok").Bool(true);
  // Stays "command" when no result carries values. Otherwise "published" wins once reached, and
  // without it the last result with values decides: unknownMn followed by noMatchingTag ends as
  // noMatchingTag.
  std::string outcome = "command";
  w.Key("results").BeginArray();
  for (const protocol::ParseResult& r : *parsed) {
    w.BeginObject();
    w.Key("mn").String(r.ID).Key("cn").String(r.CN).Key("time").Int(r.Time);
    w.Key("values").BeginObject();
    for (const auto& [k, v] : r.Values) {
      w.Key(k);
      WriteParseValue(w, v);
    }
    w.EndObject();
    const DeviceList* devs = mgr ? mgr->GetDevices(TrimSpace(r.ID)) : nullptr;
    w.Key("devices").BeginArray();
    std::size_t points = 0;
    // The emptiness test must stay first, because WriteDeviceMatch writes an object even when
    // nothing matches. points counts devices with at least one matched field, not fields.
    if (devs)
      for (const RegisteredDevice* d : *devs)
        if (!r.Values.empty() && WriteDeviceMatch(w, *d, r) > 0) ++points;
    w.EndArray();
    w.Key("points").Uint(points);
    w.EndObject();
    if (r.Values.empty()) continue;
    if (points > 0)
      outcome = "published";
    else if (outcome != "published")
      outcome = devs ? "noMatchingTag" : "unknownMn";
  }
  w.EndArray();
  w.Key("outcome").String(outcome);
  // Looks up the MN from the frame header, whereas the device lists above use the ID of each
  // result.
  w.Key("configured").Bool(mgr && !mn.empty() && mgr->GetDevices(mn) != nullptr);
  w.EndObject();
}

// Needs at least one digit, so an empty or blank body is not taken as hex and Decode answers 400.
bool IsHexText(std::string_view s) {
  bool any = false;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      any = true;
      continue;
    }
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return any;
}

// The caller must pass a hex digit, as IsHexText has checked; other characters are not detected.
// 'b' gives 11 and 'F' gives 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Guards gOptions, which Install writes and request handlers read.
std::mutex gOptionsMu;
Options gOptions;

// Copies the callback under the lock and calls it after release, so foreign code never runs while
// the mutex is held. An unset callback gives null.
std::shared_ptr<const DeviceMgr> Registry() {
  std::function<std::shared_ptr<const DeviceMgr>()> f;
  {
    std::lock_guard lk(gOptionsMu);
    f = gOptions.registry;
  }
  return f ? f() : nullptr;
}

// The points of a kept published frame as the configuration in force makes
// them: per device of its MN the fields of the matching tags with the values
// as received (before scaling).
void WritePointsOf(json::Writer& w, const JournalEntry& e, const DeviceMgr* mgr) {
  w.Key("points").BeginArray();
  // Text that does not parse leaves "points" as an empty array.
  auto parsed = protocol::Parse(e.text);
  if (parsed.ok()) {
    for (const protocol::ParseResult& r : *parsed) {
      const DeviceList* devs = mgr ? mgr->GetDevices(TrimSpace(r.ID)) : nullptr;
      if (!devs) continue;
      for (const RegisteredDevice* d : *devs) {
        if (!d->Tags) continue;
        // Counted before anything is written, since an object already begun in the output cannot
        // be taken back; a device without matching fields then leaves no trace.
        std::size_t fields = 0;
        for (std::size_t i = 0; i < d->Tags->tags.size(); ++i)
          if (d->Tags->matches[i].cn == r.CN && r.Values.Find(d->Tags->matches[i].key)) ++fields;
        if (fields == 0) continue;
        w.BeginObject().Key("table").String(d->ModelId).Key("device").String(d->Id);
        // Devices set to "serverTime" show the journal entry's time, the others the time parsed
        // from the packet.
        w.Key("time").Int(d->UseServerTimeFromTable == "serverTime" ? e.timeMs : r.Time);
        w.Key("fields").BeginObject();
        for (std::size_t i = 0; i < d->Tags->tags.size(); ++i) {
          const auto& m = d->Tags->matches[i];
          if (m.cn != r.CN) continue;
          if (const protocol::ParseValue* v = r.Values.Find(m.key)) {
            w.Key(d->Tags->tags[i].ID);
            WriteParseValue(w, *v);
          }
        }
        w.EndObject().EndObject();
      }
    }
  }
  w.EndArray();
}

}  // namespace

// Exact, case-sensitive match. The pointer refers into the static table, so callers do not free
// it, and null means there is no such file.
const Asset* FindAsset(std::string_view path) {
  for (std::size_t i = 0; i < kAssetCount; ++i)
    if (kAssets[i].path == path) return &kAssets[i];
  return nullptr;
}

std::size_t PageBytes() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kAssetCount; ++i) n += kAssets[i].body.size();
  return n;
}

std::string StationJson(std::string_view mn, const DeviceMgr* mgr) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("mn").String(mn);
  w.Key("now").Int(NowMs());
  WriteDevices(w, mgr, mn);
  w.Key("frames").BeginArray();
  for (const JournalEntry& e : Journal().Frames(mn)) {
    w.BeginObject();
    w.Key("time").Int(e.timeMs).Key("remote").String(e.remote);
    w.Key("length").Uint(e.length).Key("truncated").Bool(e.truncated);
    w.Key("encrypted").Bool(e.encrypted).Key("outcome").String(OutcomeName(e.outcome));
    w.Key("text").String(MaskPassword(e.text));
    // For a published entry, detail is inserted as raw JSON and must therefore be valid JSON; for
    // other outcomes it is plain text and gets escaped. A published entry without detail has its
    // points worked out again from the current registry, which may differ from the one in force on
    // arrival.
    if (e.outcome != FrameOutcome::Published)
      w.Key("reason").String(e.detail);
    else if (!e.detail.empty())
      w.Key("points").Raw(e.detail);
    else
      WritePointsOf(w, e, mgr);
    w.EndObject();
  }
  w.EndArray();
  w.Key("limits").BeginObject();
  w.Key("framesPerStation").Uint(FrameJournal::kFramesPerStation);
  w.Key("maxFrameBytes").Uint(FrameJournal::kMaxTextBytes);
  w.EndObject();
  w.EndObject();
  return out;
}

// Brings either input form to wire bytes, then runs them through the frame reader. Unusable input
// gives 400; a frame that fails to decode is reported inside its own entry of a normal answer.
diag::PageResponse Decode(std::string_view body, const DeviceMgr* mgr) {
  std::string_view t = TrimSpace(body);
  std::string bytes;
  if (t.starts_with("##")) {
    // Pasted text: lines ending in LF alone (a copy from a log or a
    // terminal) end in CR LF as on the wire, and so does the last one.
    bytes.reserve(t.size() + 64);
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Adds CR only where it is missing: "a\nb" becomes "a\r\nb", and an existing CR LF is left
      // alone.
      if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) bytes += '\r';
      bytes += t[i];
    }
    if (!bytes.ends_with("\r\n")) bytes += "\r\n";
  } else if (IsHexText(t)) {
    // Holds the first digit of a byte, or -1 when none is pending. "23" stores 2 and then appends
    // 2 * 16 + 3 = 35, which is '#'. Blanks are skipped even between the two digits, and a digit
    // left over at the end is refused.
    int high = -1;
    for (char c : t) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (high < 0) {
        high = HexDigit(c);
      } else {
        bytes += static_cast<char>(high * 16 + HexDigit(c));
        high = -1;
      }
    }
    if (high >= 0) return Text(400, "hex input ends in the middle of a byte\n");
  } else {
    return Text(400, "paste frames (starting with ##) or their bytes in hexadecimal\n");
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("frames").BeginArray();
  protocol::FrameReader reader(kDecodeBufferSize);
  std::size_t offered = 0, frames = 0, more = 0;
  std::optional<Error> end;
  // Next is asked first on each round; only when it has neither a frame nor an end does the loop
  // supply more bytes or, once all are offered, signal the end of input.
  for (;;) {
    auto step = reader.Next();
    if (step.state == protocol::FrameReader::State::Frame) {
      if (step.frame.empty()) continue;
      // Frames past the limit are still read, but only counted: 40 frames give 32 entries and 8 in
      // "moreFrames".
      if (frames < kMaxDecodeFrames) {
        WriteDecodedFrame(w, step.frame, mgr);
        ++frames;
      } else {
        ++more;
      }
      continue;
    }
    if (step.state == protocol::FrameReader::State::Finished) {
      end = step.err;
      break;
    }
    if (offered == bytes.size()) {
      reader.SetEof();
      continue;
    }
    // Limited to the reader's free space, so a body larger than that goes in over several rounds,
    // with frames taken out in between.
    std::size_t k = std::min(bytes.size() - offered, reader.SpaceSize());
    std::memcpy(reader.SpaceData(), bytes.data() + offered, k);
    reader.Commit(k);
    offered += k;
  }
  w.EndArray();
  w.Key("moreFrames").Uint(more);
  // The reader's own error comes first, then a hint when no frame was written, else null. Errors
  // of single frames are not repeated here.
  w.Key("error");
  if (end)
    w.String(MaskPassword(end->message()));
  else if (frames == 0)
    w.String("no frame found (a frame runs from ## to CR LF)");
  else
    w.Null();
  w.EndObject();
  return Json(std::move(out));
}

// Must not lock gOptionsMu: the /debug/console handler calls it with that mutex held, and
// std::mutex is not recursive.
std::string CapabilitiesJson(const Options& o) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("version").String(o.version);
  w.Key("now").Int(NowMs());
  w.Key("commands").Bool(o.commands);
  w.Key("framesPerStation").Uint(FrameJournal::kFramesPerStation);
  w.Key("maxFrameBytes").Uint(FrameJournal::kMaxTextBytes);
  w.Key("journalBytes").Uint(Journal().Bytes());
  w.Key("journalBudget").Uint(Journal().Budget());
  w.Key("maxDecodeFrames").Uint(kMaxDecodeFrames);
  w.EndObject();
  return out;
}

// The options are stored before the first route is added, so no request can meet the defaults.
// Handlers capture nothing and read gOptions on each request.
void Install(Options options) {
  {
    std::lock_guard lk(gOptionsMu);
    gOptions = std::move(options);
  }
  diag::AddConsolePage("GET", "/", [](const diag::PageRequest&) { return ServeAsset(""); });
  diag::AddConsolePage("GET", "/ui", [](const diag::PageRequest&) { return ServeAsset(""); });
  diag::AddConsolePage("GET", "/ui/", [](const diag::PageRequest& r) {
    // Drops the four characters of "/ui/": "/ui/console.js" becomes "console.js", and "/ui/"
    // becomes empty and so the index page.
    return ServeAsset(std::string_view(r.path).substr(4));
  });
  diag::AddConsolePage("GET", "/debug/console", [](const diag::PageRequest&) {
    std::lock_guard lk(gOptionsMu);
    return Json(CapabilitiesJson(gOptions));
  });
  diag::AddConsolePage("GET", "/debug/stations/", [](const diag::PageRequest& r) {
    // Everything after the prefix is the MN, used as it stands. The view points into the request's
    // path and is valid only while the handler runs.
    std::string_view mn =
        std::string_view(r.path).substr(std::string_view("/debug/stations/").size());
    auto mgr = Registry();
    return Json(StationJson(mn, mgr.get()));
  });
  diag::AddConsolePage("POST", "/debug/decode", [](const diag::PageRequest& r) {
    // The local shared pointer keeps this registry alive until Decode returns, even if another
    // configuration takes over meanwhile.
    auto mgr = Registry();
    return Decode(r.body, mgr.get());
  });
}

}  // namespace hj::station::console
