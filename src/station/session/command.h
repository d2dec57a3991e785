// Commands to stations: the request a caller hands in, the result it gets
// back, the settings of the conversation, and the pure parts around them
// (reading the command JSON, building the request frame, the meanings of the
// answer codes, writing the result JSON). Nothing here touches a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hj::station {

// CP members in the order they are written: key, value text.
using CpMembers = std::vector<std::pair<std::string, std::string>>;

// How commands are run; process-wide (settings station.commands, …).
struct CommandSettings {
  bool enabled = false;  // off: Run and BatchRun are refused as before
  // Wait for the station's CN 9011 this long before sending the same frame again.
  std::chrono::milliseconds answerTimeout{5000};
  int retries = 3;  // resends after the first transmission
  // After 9011: the command fails when neither a data frame nor CN 9012
  // comes within this long (measured again from each frame).
  std::chrono::milliseconds execTimeout{60000};
  bool encrypt = false;         // encrypt the request's data area for stations with a key
  std::size_t queueLimit = 16;  // commands waiting behind the one in flight, per station
};

// One command for one station (MN trimmed).
struct CommandRequest {
  std::string mn;
  std::string cn;  // four digits
  CpMembers cp;    // in the order given
  // Sets the CP member "SystemTime" to the moment of each transmission
  // (yyyyMMddHHmmss, with milliseconds for a 2025 station): a clock set that
  // waited behind another command, or is sent again, carries the time it
  // leaves, not the time it was asked for.
  bool stampSystemTime = false;
};

// What a finished command gives back.
struct CommandResult {
  std::string mn;
  std::string cn;
  std::string qn;
  int qnRtn = 0;                // 0: the station sent no CN 9011
  std::optional<int> exeRtn;    // absent: no CN 9012 (stop commands end on 9013)
  std::vector<CpMembers> data;  // CP of each data frame of the command's CN, in arrival order
  std::uint64_t points = 0;     // points published from those frames
};

// Called once with the outcome of a submitted command, on an I/O or timer
// thread, never with a session lock held. It must not block for long.
using CommandDone = std::function<void(Result<CommandResult>)>;

// The result as the platform gets it:
// {"mn":…,"cn":…,"qn":…,"qnRtn":1,"exeRtn":1,"data":[{…},…],"points":N}
// ("exeRtn" is null when the station sent no CN 9012).
std::string CommandResultJson(const CommandResult& r);

// The command body of a platform request, read from its JSON:
//   {"cn":"1012","cp":{"SystemTime":"20261216120000"}}
//   {"command":"<id>","params":{…}}   (a command of the device's configuration)
// CP values are texts or numbers; numbers are written as the JSON gave them.
struct CommandBody {
  std::string cn;       // set for the first form
  std::string command;  // set for the second form
  CpMembers cp;         // "cp" or "params", in document order
};
Result<CommandBody> ParseCommandBody(std::string_view json);

// CN of four digits.
bool ValidCn(std::string_view cn);

// Stop commands end on CN 9013 instead of 9011/9012.
inline bool IsStopCommand(std::string_view cn) {
  return cn == "2012" || cn == "2022";
}

// Operator texts of the answer codes.
std::string_view QnRtnMeaning(int code);
std::string_view ExeRtnMeaning(int code);

// The failure of a command for a station that no connection carries.
Error StationOfflineError(std::string_view mn);

// QN text yyyyMMddHHmmssSSS of `ms` (ms since the epoch) in the local zone.
std::string FormatQn(std::int64_t ms);

// SystemTime text of `ms` in the local zone: yyyyMMddHHmmss, and with
// milliseconds (yyyyMMddHHmmssSSS) for a 2025 station.
std::string FormatSystemTime(std::int64_t ms, bool hj2025);

// The request's data segment (without "##", length and CRC):
// QN=…;ST=…;CN=…;PW=…;MN=…;Flag=…;CP=&&k=v;…&&
std::string CommandSegment(std::string_view qn, std::string_view st, std::string_view cn,
                           std::string_view pw, std::string_view mn, std::int64_t flag,
                           const CpMembers& cp);

}  // namespace hj::station
