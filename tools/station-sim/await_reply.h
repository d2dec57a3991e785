// station-sim --await-reply: stations that want a data answer for each frame,
// as real data loggers do. Each station sends one frame (Flag bit 0 set),
// waits for the CN 9014 answer with the frame's QN, resends the same bytes
// after the reply timeout up to `resends` times, and reconnects after a lost
// connection, sending the unanswered frame again.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "sim_packets.h"

namespace stationsim {

struct AwaitOptions {
  int connections = 1;
  std::string mnPattern = "STATION%05d";
  long long mnStart = 1;
  PacketOptions packet;
  double rate = 0;       // new frames per second over all stations; 0: as fast as answered
  double duration = 10;  // seconds of new frames; 0: until count
  long long count = 0;   // new frames in total; 0: until duration
  double replyTimeout = 5;
  int resends = 3;
  double reconnectDelay = 1;
  double connectTimeout = 5;
  // IPv4 source addresses: station i binds to sourceBase + i % sourceCount
  // (host order) before connecting; sourceCount 0 lets the system choose.
  std::uint32_t sourceBase = 0;
  int sourceCount = 0;
};

// Runs the stations against addr and returns the one-line JSON summary.
std::string RunAwaitReply(const AwaitOptions& o, const sockaddr_storage& addr, socklen_t addrLen,
                          const std::atomic<bool>& interrupted);

}  // namespace stationsim
