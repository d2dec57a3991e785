// station-sim --logger: stations that behave like data loggers. Each station
// uploads one CN at data times aligned to its interval on its own clock,
// reconnects after a lost connection, and answers the commands a server sends
// (QnRtn/ExeRtn answers, its clock for CN 1011, a new clock on 1012, history
// for 2031/2051/2061 windows, intervals, password), or misbehaves as told.
// Values come from a deterministic generator of (MN, CN, DataTime), so a
// history answer carries exactly the values the station uploaded, or would
// have uploaded, at those data times.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stationsim {

// What a station does with a command it receives.
enum class OnCommand {
  Answer,      // answers and executes it
  Reject,      // answers CN 9011 with QnRtn = rejectCode and does nothing
  Silent,      // never answers
  Disconnect,  // answers QnRtn=1, then closes its connection
};

struct LoggerOptions {
  int connections = 1;
  std::string mnPattern = "STATION%05d";
  long long mnStart = 1;
  int cn = 2011;        // the CN the stations upload
  int pollutants = 15;  // pollutants per frame
  bool flags = true;    // a -Flag=N beside every value
  double interval = 0;  // station-clock seconds between uploads; 0: the CN's default
  bool noUploads = false;
  std::string pw = "123456";
  int st = 22;
  bool hj2025 = false;     // Flag 8/9, new QN for each data packet of a command, 17-digit clock
  bool reupload = false;   // 2025: after reconnecting, upload the data times missed with RF=1
  double duration = 0;     // seconds; 0: until interrupted
  double clockOffset = 0;  // seconds between the stations' clocks and the real one at start
  double clockSpeed = 1;   // station-clock seconds per real second
  OnCommand onCommand = OnCommand::Answer;
  int rejectCode = 3;
  int exeRtn = 1;           // ExeRtn of the CN 9012 of executed commands
  double answerDelay = 0;   // seconds before the CN 9011 answer
  double execDelay = 0;     // seconds between CN 9011 and the data frames / CN 9012
  int dropFirst = 0;        // transmissions of each command (by QN) ignored before answering
  double historyDays = 30;  // how far back the history reaches from the station's clock
  bool askTime = false;     // send CN 1013 after every connect
  double reconnectDelay = 1;
  double connectTimeout = 5;
  bool events = false;  // JSON lines of what happens, on standard output
};

// Runs the stations against addr until the duration ends or `interrupted`
// is set; every change of `askTime` makes each connected station send one CN
// 1013. Returns the one-line JSON summary.
std::string RunLogger(const LoggerOptions& o, const sockaddr_storage& addr, socklen_t addrLen,
                      const std::atomic<bool>& interrupted, const std::atomic<int>& askTime);

// ---- pieces of the generator, also used by the tests of the tool

// The default upload interval of a CN in seconds: 2011 30 s, 2051 10 min,
// 2061 1 h, 2031 1 day; 60 s for any other.
int DefaultInterval(int cn);

// The CP of the frame a station uploads (or serves from its history) for
// `cn` at data time `t` (seconds since the epoch): DataTime, then per
// pollutant -Rtd (2011) or -Min/-Avg/-Max (2031/2051/2061), and -Flag=N.
std::string DataCp(std::string_view mn, int cn, std::int64_t t, int pollutants, bool flags);

// yyyyMMddHHmmss (or yyyyMMddHHmmssSSS with `millis`) in the local zone.
std::string LocalTimeText(std::int64_t ms, bool millis);
// yyyyMMddHHmmss with an optional three-digit millisecond tail, local zone;
// -1 when the text is not such a time.
std::int64_t ParseLocalTime(std::string_view text);

}  // namespace stationsim
