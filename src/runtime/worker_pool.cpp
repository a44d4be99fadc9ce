#include "runtime/worker_pool.hpp"

#include "common/scope_exit.hpp"

namespace flagvault::runtime {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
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

bool WorkerPool::run(Waits& waits, Deadline deadline, Job& job, bool ahead) {
  // The owner's own reference: the worker may be done with the job before the wait begins.
  const std::shared_ptr<Wakeup> wakeup = job.wakeup;
  {
    std::lock_guard lock(mutex_);
    if (ahead) {
      job.next = first_;
      first_ = &job;
      if (last_ == nullptr) last_ = &job;
    } else {
      (last_ != nullptr ? last_->next : first_) = &job;
      last_ = &job;
    }
    ++queued_;
  }
  jobReady_.notify_one();
  // Should the wait end by an exception (a coroutine unwound while it waits), the job still
  // leaves the queue, or is waited for, before its stack frame goes.
  ScopeExit unwound([&] { abandon(job); });
  // The wake-up is raised only once the job is done; a wait cut short by the deadline takes
  // the job back unless a worker has it already, and then waits for its end.
  if (!waits.wait(*wakeup, deadline)) {
    std::unique_lock lock(mutex_);
    if (!job.taken) {
      withdraw(&job);
      unwound.dismiss();
      return false;
    }
    lock.unlock();
    waits.wait(*wakeup, kNoDeadline);
  }
  unwound.dismiss();
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

void WorkerPool::abandon(Job& job) noexcept {
  std::unique_lock lock(mutex_);
  if (!job.taken) {
    withdraw(&job);
    return;
  }
  jobDone_.wait(lock, [&] { return job.done; });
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
    }
    try {
      job->call(job->work);
    } catch (...) {
      job->failure = std::current_exception();  // thrown again on the owner's side
    }
    // Once done, the owner may go on and the job end with its stack frame. The raise comes
    // under the lock: an owner whose loop is going away waits for `done` under it, so it sees
    // the raise finished before its loop can end.
    const std::shared_ptr<Wakeup> wakeup = job->wakeup;
    {
      std::lock_guard lock(mutex_);
      job->done = true;
      wakeup->raise();
    }
    jobDone_.notify_all();
  }
}

}  // namespace flagvault::runtime
