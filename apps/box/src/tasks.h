/*
 * A set of tracked tasks: each piece of work runs on a thread of its own,
 * finished threads are reaped at the next start, and the owner joins what
 * is still running before the state the work uses goes away.
 */
#ifndef VX_SHELL_TASKS_H
#define VX_SHELL_TASKS_H

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace shell {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet &) = delete;
  TaskSet &operator=(const TaskSet &) = delete;
  /* Closes the set and joins every task. */
  ~TaskSet();

  /* Starts `work` on a thread of its own, first joining the tasks that have
   * finished. False, and `work` dropped unrun, once Close has begun. Any
   * thread but a task of this set. */
  bool Spawn(std::function<void()> work);

  /* Joins the tasks started so far; later starts are still taken. */
  void JoinAll();

  /* Refuses new work from now on, then joins the tasks started so far. */
  void Close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace shell

#endif  // VX_SHELL_TASKS_H
