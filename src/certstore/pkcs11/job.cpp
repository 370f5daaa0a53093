#include "certstore/pkcs11/job.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace certstore::pkcs11 {
namespace {
thread_local Job* tCurrent = nullptr;
}

std::shared_ptr<Job> Job::start(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  auto body = [job, work = std::move(work)]() mutable {
    Job* previous = tCurrent;
    tCurrent = job.get();
    {
      auto w = std::move(work);
      w();
    }  // what the work captured goes here, before anyone is told it finished
    tCurrent = previous;
    std::lock_guard<std::mutex> l(job->m_);
    job->done_ = true;
    job->cv_.notify_all();
  };
  try {
    std::thread(body).detach();  // a copy: `body` itself must survive a failure here
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here, without the protection of a deadline.
    body();
  }
  return job;
}

bool Job::waitUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_until(l, until, [this] { return done_; });
}

bool Job::waitWithStepLimit(Clock::duration limit) {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    if (done_) return true;
    if (interactive_) {
      cv_.wait(l);
      continue;
    }
    const Clock::time_point until = stepStart_ + limit;
    if (Clock::now() >= until) {
      abandoned_ = true;
      return false;
    }
    cv_.wait_until(l, until);
  }
}

Job::Waited Job::waitWithCallLimit(Clock::duration callLimit, Clock::time_point until) {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    if (done_) return Waited::Finished;
    const Clock::time_point now = Clock::now();
    const Clock::rep start = callStart_.load();
    if (start != kNoCall && now >= Clock::time_point(Clock::duration(start)) + callLimit) {
      abandoned_ = true;
      return Waited::CallTooLong;
    }
    if (now >= until) {
      abandoned_ = true;
      return Waited::Deadline;
    }
    // Between calls, a call that starts now could hang: look again within one limit.
    const Clock::time_point limitAt =
        start == kNoCall ? now + callLimit : Clock::time_point(Clock::duration(start)) + callLimit;
    cv_.wait_until(l, std::min(limitAt, until));
  }
}

bool Job::finished() {
  std::lock_guard<std::mutex> l(m_);
  return done_;
}

void Job::abandon() {
  std::lock_guard<std::mutex> l(m_);
  abandoned_ = true;
}

// A waiter counting down a step wakes at the step's old limit and finds the new one, so
// only the end of an interactive step (when nobody counts) needs waking it: a batch of
// signatures does not wake the request thread at every call.
bool Job::interactive() {
  if (tCurrent == nullptr) return true;
  std::lock_guard<std::mutex> l(tCurrent->m_);
  if (tCurrent->abandoned_) return false;
  tCurrent->interactive_ = true;
  return true;
}

bool Job::step() {
  if (tCurrent == nullptr) return true;
  std::lock_guard<std::mutex> l(tCurrent->m_);
  if (tCurrent->abandoned_) return false;
  const bool wake = tCurrent->interactive_;
  tCurrent->interactive_ = false;
  tCurrent->stepStart_ = Clock::now();
  if (wake) tCurrent->cv_.notify_all();
  return true;
}

std::shared_ptr<Job> Job::current() { return tCurrent == nullptr ? nullptr : tCurrent->shared_from_this(); }

bool Job::abandoned() {
  if (tCurrent == nullptr) return false;
  std::lock_guard<std::mutex> l(tCurrent->m_);
  return tCurrent->abandoned_;
}

void Job::callStarts(const char* name) {
  if (tCurrent == nullptr) return;
  tCurrent->callName_.store(name);
  tCurrent->callStart_.store(Clock::now().time_since_epoch().count());
}

void Job::callEnds() {
  if (tCurrent == nullptr) return;
  tCurrent->callStart_.store(kNoCall);
  tCurrent->callName_.store(nullptr);
}

}  // namespace certstore::pkcs11
