#pragma once
// A fixed set of worker threads for work that blocks (SQLite statements: file locks, fsync).
// A request hands a job to the workers and waits, through the Waits of the request, for the
// grant (grant.hpp) that the worker gives when the job is done; the request never runs the
// job itself.
//
// A job lives on its owner's stack: the owner waits until the job has run or has been taken
// back out of the queue, so no worker ever touches a job whose owner has gone on.
//
// Thread safety: any thread may call run(). The destructor ends the threads; no job may be
// queued or running then (each one has an owner waiting for it).

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/waits.hpp"
#include "runtime/grant.hpp"

namespace flagvault::runtime {

class WorkerPool {
 public:
  // Starts `threads` threads. Throws std::system_error when one cannot be started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work()` on a worker while the caller waits through `waits`, and returns once it has
  // run (what it threw is thrown again here). `wakeup`, made by `waits` and never raised, may
  // be given so that the call allocates nothing (a cursor's last hop); otherwise one is made
  // (may throw std::bad_alloc). `ahead`: the job goes before every job waiting, for work that
  // goes on with something already begun (a cursor's next rows), so that what holds a
  // connection ends before new work opens another.
  template <class Work>
  void run(Waits& waits, Work& work, std::shared_ptr<Wakeup> wakeup = {}, bool ahead = false) {
    Job job(wakeup != nullptr ? std::move(wakeup) : waits.wakeup(), work);
    static_cast<void>(run(waits, job, ahead, kNoDeadline));
  }

  // Runs `work()` as run() does, unless no worker has taken it by `startBy`: then it is taken
  // back out of the queue unrun, and the call returns false. Once a worker has it, the call
  // waits for its end, however long: the job bounds its own time. For a caller that must
  // answer in time (a readiness probe) while every worker may be held. May throw
  // std::bad_alloc (its wake-ups), with nothing queued.
  template <class Work>
  [[nodiscard]] bool runBy(Waits& waits, Work& work, Deadline startBy, bool ahead = false) {
    Job job(waits.wakeup(), work);
    return run(waits, job, ahead, startBy);
  }

  // Jobs waiting for a worker at this moment.
  std::size_t queued() const;

 private:
  struct Job {
    template <class Work>
    Job(std::shared_ptr<Wakeup> wakeup, Work& w)
        : done(std::move(wakeup)), call([](void* p) { (*static_cast<Work*>(p))(); }), work(&w) {}
    Grant done;  // given by the worker once the job has run
    Grant* started = nullptr;  // if set, given by the worker as it takes the job
    void (*call)(void*);
    void* work;
    std::exception_ptr failure;
    Job* next = nullptr;  // the queue is a list through the jobs, so queueing never allocates
    bool taken = false;
  };

  bool run(Waits& waits, Job& job, bool ahead, Deadline startBy);
  void serve();
  void stop();
  void withdraw(Job* job);  // under the mutex

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable jobDone_;  // only for an owner unwound while its job runs
  Job* first_ = nullptr;
  Job* last_ = nullptr;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace flagvault::runtime
