/*
 * Tracked tasks (tasks.h). The lock guards the list and the closed flag
 * only; joins happen outside it, so a finishing task never waits on it.
 */
#include "tasks.h"

#include <utility>

namespace shell {

TaskSet::~TaskSet() { Close(); }

bool TaskSet::Spawn(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskSet::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (Task &task : all) task.thread.join();
}

void TaskSet::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  JoinAll();
}

}  // namespace shell
