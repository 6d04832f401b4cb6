// The reporter task: a status line on standard output every second, and a
// last one when the driver asks it to stop.
#pragma once

#include <cstdint>
#include <string>

#include "shared_types.h"

namespace fgload {

// What the reporter remembers from one status line to the next.
struct ProgressState {
  Clock::time_point lastChecked{};  // zero: no line made yet
  std::int64_t lastProgress = 0;
  double curSpeed = 0.0;
  double avgSpeed = 0.0;
};

// Seconds in `d`, whole seconds and the remainder added in double precision.
double elapsedSeconds(Clock::duration d);

// Updates `state` for a line made at `now` and returns the status line.
std::string statusLine(ProgressState& state, Clock::time_point started, Clock::time_point now, std::int64_t lines,
                       std::int64_t current, std::int64_t total);

// Prints one status line from the process's reporter state.
void updateStatus(std::int64_t lines, std::int64_t current, std::int64_t total);

// Runs for the rest of the process: a line on every tick of `timer`; on the
// value from `stopMetrics` a last line, then `true` on `doneChan`.
void reportProgress(Ticker& timer, const Counter& counter, const Counter& pos, std::int64_t total,
                    Clock::time_point started, Rendezvous<bool>& stopMetrics, Rendezvous<bool>& doneChan);

}  // namespace fgload
