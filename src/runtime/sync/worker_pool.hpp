#pragma once
// A fixed set of worker threads for work that blocks (SQLite statements: file locks, fsync).
// A request hands a job to the workers and waits, through the Waits of the request, for the
// worker to finish its handler (parked.hpp) when the job is done; the request never runs the
// job itself.
//
// A job lives on its owner's stack: the owner waits until the job has run or has been taken
// back out of the queue, so no worker ever touches a job whose owner has gone on. A statement
// is not given up when its client leaves: the turn it waited for was the client's to give up,
// and a job once queued is cheap to finish.
//
// Thread safety: any thread may call run(). The destructor ends the threads; no job may be
// queued or running then (each one has an owner waiting for it).

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/waits.hpp"
#include "runtime/sync/parked.hpp"

namespace flagvault::runtime {

class WorkerPool {
 public:
  // Starts `threads` threads. Throws std::system_error when one cannot be started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work()` on a worker while the caller waits through `waits`, and returns once it has
  // run (what it threw is thrown again here). `ahead`: the job goes before every job waiting,
  // for work that goes on with something already begun (a cursor's next rows), so that what
  // holds a connection ends before new work opens another. May throw std::bad_alloc, with
  // nothing queued.
  template <class Work>
  void run(Waits& waits, Work& work, bool ahead = false) {
    Job job(work);
    static_cast<void>(run(waits, job, ahead, kNoDeadline));
  }

  // Runs `work()` as run() does, unless no worker has taken it by `startBy`: then it is taken
  // back out of the queue unrun, and the call returns false. Once a worker has it, the call
  // waits for its end, however long: the job bounds its own time. For a caller that must
  // answer in time (a readiness probe) while every worker may be held. May throw
  // std::bad_alloc, with nothing queued.
  template <class Work>
  [[nodiscard]] bool runBy(Waits& waits, Work& work, Deadline startBy, bool ahead = false) {
    Job job(work);
    return run(waits, job, ahead, startBy);
  }

  // Jobs waiting for a worker at this moment.
  std::size_t queued() const;

 private:
  struct Job {
    template <class Work>
    explicit Job(Work& w) : call([](void* p) { (*static_cast<Work*>(p))(); }), work(&w) {}
    Parked done;  // finished by the worker once the job has run
    void (*call)(void*);
    void* work;
    std::exception_ptr failure;
    Job* next = nullptr;  // the queue is a list through the jobs, so queueing never allocates
    bool taken = false;
  };

  bool run(Waits& waits, Job& job, bool ahead, Deadline startBy);
  void serve();
  void stop();
  // Under the mutex: queues `job`, whose owner waits with `handler`; it may be withdrawn while
  // no worker has it only when `withdrawable`.
  void queue(Job& job, bool ahead, bool withdrawable, WaitHandler& handler);
  void withdraw(Job* job);  // under the mutex

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;
  Job* first_ = nullptr;
  Job* last_ = nullptr;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace flagvault::runtime
