#include "certstore/pkcs11/job.h"

#include <thread>
#include <utility>

namespace certstore::pkcs11 {
namespace {
thread_local Job* tCurrent = nullptr;
}

std::shared_ptr<Job> Job::start(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  std::thread([job, work = std::move(work)]() mutable {
    tCurrent = job.get();
    {
      auto w = std::move(work);
      w();
    }  // what the work captured goes here, before anyone is told it finished
    tCurrent = nullptr;
    std::lock_guard<std::mutex> l(job->m_);
    job->done_ = true;
    job->cv_.notify_all();
  }).detach();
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

bool Job::finished() {
  std::lock_guard<std::mutex> l(m_);
  return done_;
}

void Job::abandon() {
  std::lock_guard<std::mutex> l(m_);
  abandoned_ = true;
}

void Job::interactive() {
  if (tCurrent == nullptr) return;
  std::lock_guard<std::mutex> l(tCurrent->m_);
  tCurrent->interactive_ = true;
  tCurrent->cv_.notify_all();
}

void Job::step() {
  if (tCurrent == nullptr) return;
  std::lock_guard<std::mutex> l(tCurrent->m_);
  tCurrent->interactive_ = false;
  tCurrent->stepStart_ = Clock::now();
  tCurrent->cv_.notify_all();
}

bool Job::abandoned() {
  if (tCurrent == nullptr) return false;
  std::lock_guard<std::mutex> l(tCurrent->m_);
  return tCurrent->abandoned_;
}

}  // namespace certstore::pkcs11
