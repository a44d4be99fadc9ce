#pragma once
// A task runs request code on a stack of its own, so that the code can stop where it must wait
// for its socket, give the thread back, and go on later, on whatever thread resumes it, with
// every local intact: the handler stays plain sequential code and a waiting request holds no
// thread. Stacks come from a small pool; a task holds one only while it has work.
//
// Rules for code that runs in a task: it waits for its socket only through awaitSocket(); it
// never waits inside a catch block (the thread's record of the exception being handled would
// move with it to another thread); and it reads errno only in the function that made the call,
// before anything that may wait (the address of errno is per thread, and a compiler may keep
// it across a call).

#include <chrono>
#include <functional>
#include <memory>

namespace flagvault::frame {

class Task {
 public:
  // Has the poller watch one more descriptor (a timer) for this task's connection, so that its
  // events resume the task too; false when it cannot.
  using Watch = std::function<bool(int fd)>;

  // Takes a stack from the pool; throws std::bad_alloc when none can be had.
  Task(std::function<void()> body, Watch watch);
  ~Task();  // only for a task that has finished or never started
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the body until it finishes (true) or waits for its socket (false).
  bool resume();

  struct State;  // what the running task needs to wait; opaque outside task.cpp

 private:
  std::unique_ptr<State> state_;
};

enum class SocketEvent { kReadable, kWritable };

// Waits until `fd` may be readable or writable (a wake-up may come early; the caller retries
// its call and waits again). In a task the task gives its thread back and is resumed when the
// socket reports an event; elsewhere the thread blocks in poll().
void awaitSocket(int fd, SocketEvent event);

// The same, but not past `deadline`: false once it has passed (or when no timer can be had in a
// task, which then must not wait).
bool awaitSocketUntil(int fd, SocketEvent event, std::chrono::steady_clock::time_point deadline);

}  // namespace flagvault::frame
