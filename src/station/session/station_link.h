// What a station session needs of the connection that currently carries its
// station: a way to write a frame and the address to name in logs. The TCP
// connection implements it; the session never sees a socket.
#pragma once

#include <string>

namespace hj::station {

class StationLink {
 public:
  virtual ~StationLink() = default;
  // Queues `bytes` for the station without waiting; false when they were
  // dropped (the connection is closing or its write queue is full).
  virtual bool SendToStation(std::string bytes) = 0;
  // ip:port of the station.
  virtual const std::string& RemoteAddr() const = 0;
};

}  // namespace hj::station
