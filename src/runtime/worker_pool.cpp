#include "runtime/worker_pool.hpp"

#include "runtime/cores.hpp"

#include <optional>

namespace flagvault::runtime {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] {
      nameThisThread("fv-worker");
      serve();
    });
  } catch (...) {
    stop();  // the threads already started
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool WorkerPool::run(Waits& waits, Job& job, bool ahead, Deadline startBy) {
  // Made before queueing, so that a failed allocation leaves nothing queued.
  std::optional<Grant> started;
  if (startBy != kNoDeadline) {
    started.emplace(waits);
    job.started = &*started;
  }
  std::unique_lock lock(mutex_);
  if (ahead) {
    job.next = first_;
    first_ = &job;
    if (last_ == nullptr) last_ = &job;
  } else {
    (last_ != nullptr ? last_->next : first_) = &job;
    last_ = &job;
  }
  ++queued_;
  jobReady_.notify_one();
  // An unwound wait (a coroutine destroyed while it waits) ends before the job is done: the
  // job leaves the queue, or is waited for, before its stack frame goes.
  const auto settle = [&] {
    if (!job.taken) {
      withdraw(&job);
    } else {
      jobDone_.wait(lock, [&] { return job.done.granted; });
    }
  };
  // A job no worker took by `startBy` leaves the queue unrun; `started` is given exactly when
  // the job is taken, so the wait settles only on an untaken job or when it is unwound.
  // A statement is not given up when its client leaves: the turn it waited for was the
  // client's to give up, and a job once queued is cheap to finish.
  if (started && !awaitGrant(lock, waits, *started, startBy, settle, OnLeave::kWaitOn)) {
    return false;
  }
  awaitGrant(lock, waits, job.done, kNoDeadline, settle, OnLeave::kWaitOn);
  lock.unlock();
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

// Under the mutex.
void WorkerPool::withdraw(Job* job) {
  Job* before = nullptr;
  for (Job* j = first_; j != job; j = j->next) before = j;
  (before != nullptr ? before->next : first_) = job->next;
  if (last_ == job) last_ = before;
  --queued_;
}

void WorkerPool::serve() {
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mutex_);
      jobReady_.wait(lock, [&] { return stopping_ || first_ != nullptr; });
      if (first_ == nullptr) return;
      job = first_;
      first_ = job->next;
      if (first_ == nullptr) last_ = nullptr;
      --queued_;
      job->taken = true;
      if (job->started != nullptr) job->started->give();
    }
    try {
      job->call(job->work);
    } catch (...) {
      job->failure = std::current_exception();  // thrown again on the owner's side
    }
    // Once done, the owner may go on and the job end with its stack frame: nothing here
    // touches the job after the grant.
    {
      std::lock_guard lock(mutex_);
      job->done.give();
    }
    jobDone_.notify_all();
  }
}

}  // namespace flagvault::runtime
