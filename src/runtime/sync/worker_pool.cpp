#include "runtime/sync/worker_pool.hpp"

#include "runtime/loops/cores.hpp"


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
  const bool withdrawable = startBy != kNoDeadline;
  // A job no worker took by `startBy` leaves the queue unrun; once taken, it runs to its end.
  const WaitEnd end = waits.await(
      [&](WaitHandler& handler) {
        queue(job, ahead, withdrawable, handler);
        return false;
      },
      startBy);
  if (end != WaitEnd::kDone) return false;
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

void WorkerPool::queue(Job& job, bool ahead, bool withdrawable, WaitHandler& handler) {
  std::lock_guard lock(mutex_);
  job.done.hold(std::move(handler));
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
  if (withdrawable) {
    job.done.cancelBy(mutex_, [this, &job](Parked&) {
      if (job.taken) return false;
      withdraw(&job);
      return true;
    });
  }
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
    // Once done, the owner may go on and the job end with its stack frame: nothing here
    // touches the job after its handler is finished.
    std::lock_guard lock(mutex_);
    job->done.finish();
  }
}

}  // namespace flagvault::runtime
