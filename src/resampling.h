// What the resampling routines (resampling.cpp, null_simulation.cpp) share:
// the size limit of their work matrices, and the progress line and interrupt
// poll of a long call.
#ifndef TAVO_RESAMPLING_H
#define TAVO_RESAMPLING_H

#include <RcppArmadillo.h>
#include <chrono>

#include "fast_path.h"

namespace tavo {
namespace resampling {

// Largest element count of a work matrix (Armadillo's 32-bit counts); the
// routines refuse larger ones before they allocate (throw_too_large()).
constexpr double kMaxElements = 4294967295.0;

// Polls for Ctrl-C about every tenth of a second of work (InterruptPoll,
// which throws through every destructor) and, when `shown`, writes a
// progress line to R's console once the call has run for two seconds,
// updated at most once a second: a short call stays quiet.
class Progress {
 public:
  Progress(const char* what, bool shown)
      : what_(what), shown_(shown), start_(Clock::now()), last_(start_) {}
  // Ends the line; an interrupted call leaves its last percentage.
  ~Progress() {
    if (printed_) REprintf(finished_ ? "\r%s: done.\n" : "\n", what_);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `work_ns`: rough nanoseconds of work since the last call; `done`: the
  // fraction of the call's work done.
  void add(double work_ns, double done) {
    poll_.add(work_ns);
    finished_ = done >= 1.0;
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    if (seconds(start_, now) < 2.0 || (printed_ && seconds(last_, now) < 1.0)) return;
    last_ = now;
    printed_ = true;
    REprintf("\r%s: %3.0f%%", what_, 100.0 * done);
  }

 private:
  typedef std::chrono::steady_clock Clock;
  static double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  }
  const char* what_;
  const bool shown_;
  bool printed_ = false;
  bool finished_ = false;
  Clock::time_point start_, last_;
  InterruptPoll poll_;
};

}  // namespace resampling
}  // namespace tavo

#endif
