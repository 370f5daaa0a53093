#pragma once
/// Work on a thread of its own, waited for with a deadline.
///
/// A PKCS#11 call that never returns cannot be cancelled, and vendors' middleware does
/// hang. So every call into a token's module runs on a detached thread (NSS's own software
/// token, which reads files and reaches no device, is called directly); the caller stops waiting
/// when its deadline passes and answers without it. The thread keeps alive everything it
/// uses (it holds shared pointers), is never joined, and the process can still end while
/// it sits in the module.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace certstore::pkcs11 {

class Job : public std::enable_shared_from_this<Job> {
 public:
  using Clock = std::chrono::steady_clock;

  /// Runs `work` on a new detached thread. What `work` captures is released before the
  /// job counts as finished, so a waiter that saw it finish holds the last references.
  static std::shared_ptr<Job> start(std::function<void()> work);

  /// Waits until the work ends or `until` passes; true when it ended.
  bool waitUntil(Clock::time_point until);
  /// Waits until the work ends; gives up when one non-interactive step has lasted
  /// `limit`. Time spent waiting for the person (see interactive()) never counts.
  /// True when it ended; false after giving up (the job is then abandoned).
  bool waitWithStepLimit(Clock::duration limit);
  bool finished();

  /// How waitWithCallLimit ended.
  enum class Waited { Finished, CallTooLong, Deadline };
  /// Waits until the work ends; gives up when one PKCS#11 call made by the work has not
  /// returned for `callLimit` (a module that is slow but answering is waited for), or
  /// when `until` passes. A job given up on is abandoned.
  Waited waitWithCallLimit(Clock::duration callLimit, Clock::time_point until);
  /// The PKCS#11 call the work is inside ("C_GetSlotList"), or nullptr between calls.
  const char* callInProgress() const { return callName_.load(); }

  /// Marks the job as no longer awaited: its work must not start anything new.
  void abandon();

  // Inside the work, for the job running on this thread (no effect on other threads).
  // Whether the caller still waits is checked under the same lock that starts the next
  // step: once the caller has given up (and answered), no step starts any more.
  /// The next step waits for the person (a dialog, a PIN pad): no step limit. False, and
  /// nothing started, when the caller no longer waits.
  static bool interactive();
  /// The next step is an ordinary call: the step limit counts from now. False, and
  /// nothing started, when the caller no longer waits.
  static bool step();
  /// Whether the caller stopped waiting for this thread's job.
  static bool abandoned();
  /// The PKCS#11 door tells the job each call it makes, and when the call returned.
  static void callStarts(const char* name);
  static void callEnds();
  /// The job running on this thread (nullptr outside any job), for whoever must abandon
  /// it from elsewhere.
  static std::shared_ptr<Job> current();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool abandoned_ = false;
  bool interactive_ = false;
  Clock::time_point stepStart_ = Clock::now();
  // Written by the job's thread around each call, read by the waiter without the lock:
  // a call costs two stores, and nobody is woken.
  static constexpr Clock::rep kNoCall = -1;
  std::atomic<Clock::rep> callStart_{kNoCall};
  std::atomic<const char*> callName_{nullptr};
};

/// Seconds from `t` to now.
inline double secondsSince(Job::Clock::time_point t) {
  return std::chrono::duration<double>(Job::Clock::now() - t).count();
}

}  // namespace certstore::pkcs11
