#include "progress.h"

#include <cmath>
#include <cstdio>

#include "console.h"

namespace fgload {

namespace {

// The reporter's state; only the reporter's thread touches it.
ProgressState progressState;
Clock::time_point progressStarted;

// printf's %.*f, with NaN and infinities spelt "NaN", "+Inf", "-Inf".
void appendFloat(std::string& out, double value, int width, int decimals) {
  char text[64];
  if (std::isnan(value)) {
    std::snprintf(text, sizeof text, "%*s", width, "NaN");
  } else if (std::isinf(value)) {
    std::snprintf(text, sizeof text, "%*s", width, value > 0 ? "+Inf" : "-Inf");
  } else {
    std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
  }
  out += text;
}

}  // namespace

double elapsedSeconds(Clock::duration d) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string statusLine(ProgressState& state, Clock::time_point started, Clock::time_point now, std::int64_t lines,
                       std::int64_t current, std::int64_t total) {
  if (state.lastChecked != Clock::time_point{}) {
    state.curSpeed = static_cast<double>(current - state.lastProgress) / elapsedSeconds(now - state.lastChecked);
  }
  state.avgSpeed = static_cast<double>(current) / elapsedSeconds(now - started);
  state.lastChecked = now;
  state.lastProgress = current;
  float percent = 100.0f * static_cast<float>(current) / static_cast<float>(total);

  char head[64];
  std::snprintf(head, sizeof head, "%10lld/%-10lld Bytes (", static_cast<long long>(current),
                static_cast<long long>(total));
  std::string line = head;
  appendFloat(line, percent, 7, 3);
  line += "%) ";
  line += std::to_string(lines);
  line += " lines - ";
  appendFloat(line, state.curSpeed, 0, 2);
  line += " Bps (avg. ";
  appendFloat(line, state.avgSpeed, 0, 2);
  line += " Bps)\n";
  return line;
}

void updateStatus(std::int64_t lines, std::int64_t current, std::int64_t total) {
  writeOut(statusLine(progressState, progressStarted, Clock::now(), lines, current, total));
}

void reportProgress(Ticker& timer, const Counter& counter, const Counter& pos, std::int64_t total,
                    Clock::time_point started, Rendezvous<bool>& stopMetrics, Rendezvous<bool>& doneChan) {
  progressStarted = started;
  for (;;) {
    if (timer.tryTake()) {
      updateStatus(counter.load(std::memory_order_relaxed), pos.load(std::memory_order_relaxed), total);
      continue;
    }
    if (stopMetrics.receiveUntil(timer.deadline())) {
      updateStatus(counter.load(std::memory_order_relaxed), pos.load(std::memory_order_relaxed), total);
      doneChan.send(true);
      return;  // nothing would wake the reporter again
    }
  }
}

}  // namespace fgload
