/*
 * The invitation table and its installer task (invites.h). Each entry keeps
 * its invitation behind a lock of its own, so a slow installation holds
 * only that entry while the table stays free for the page and the drop
 * folder. The installer takes keys from a queue in the order they came;
 * a key cleaned from the table before its turn is skipped.
 */
#include "invites.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "events.h"
#include "shell.h"

namespace shell {

namespace {

struct Entry {
  std::mutex use;  // held while the invitation is in use
  vx::koravel::Invite invite;
  bool gone = false;  // removed from the table; under `use`
};

}  // namespace

struct Invites::Impl {
  explicit Impl(Shell &s) : shell(s) {}

  Shell &shell;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<uint32_t, std::shared_ptr<Entry>> table;
  std::deque<uint32_t> queue;
  bool stopping = false;
  std::thread installer;
  std::random_device random;  // the system's random source

  std::shared_ptr<Entry> Find(uint32_t key) {
    std::lock_guard lock(mu);
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
  }

  void Remove(uint32_t key) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu);
      auto it = table.find(key);
      if (it == table.end()) return;
      entry = std::move(it->second);
      table.erase(it);
    }
    std::lock_guard use(entry->use);  // waits for a user of the handle
    entry->gone = true;
    entry->invite.Free();
  }

  void Install(uint32_t key) {
    auto log = shell.Log();
    log->Verbf("invOpener loop");
    std::shared_ptr<Entry> entry = Find(key);
    if (entry == nullptr) return;  // cleaned by the page meanwhile
    log->Verbf("Processing invitation...");
    vx::Error err;
    std::string name, uid;
    {
      std::lock_guard use(entry->use);
      if (entry->gone) return;
      err = entry->invite.Install();
      name = entry->invite.Name;
      if (!err) uid = entry->invite.Get(vx::koravel::InviteUid).value;
    }
    if (err) {
      if (shell.events) shell.events->KxCb(vx::koravel::EventWarning, err->Code(), name);
    } else {
      log->Verbf("Installed box '%s' uid: '%s'", name, uid);
    }
    Remove(key);
    log->Verbf("invOpener done");
  }

  void Loop() {
    shell.Log()->Verbf("starting invite consumer");
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) break;
      uint32_t key = queue.front();
      queue.pop_front();
      lock.unlock();
      Install(key);
      lock.lock();
    }
    shell.Log()->Verbf("exiting invite consumer");
  }
};

Invites::Invites(Shell &shell) : impl_(std::make_unique<Impl>(shell)) {}

Invites::~Invites() { Stop(); }

uint32_t Invites::Add(vx::koravel::Invite invite) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(impl_->mu);
  uint32_t key = 0;
  while (key == 0 || impl_->table.count(key) > 0) key = impl_->random();
  invite.Key = key;
  entry->invite = std::move(invite);
  impl_->table.emplace(key, std::move(entry));
  return key;
}

bool Invites::WithInvite(uint32_t key, const std::function<void(vx::koravel::Invite &)> &work) {
  std::shared_ptr<Entry> entry = impl_->Find(key);
  if (entry == nullptr) return false;
  std::lock_guard use(entry->use);
  // Removed while this thread waited for the handle: it is gone.
  if (entry->gone) return false;
  work(entry->invite);
  return true;
}

void Invites::Remove(uint32_t key) { impl_->Remove(key); }

bool Invites::InstallAsync(uint32_t key, const std::string &boxName) {
  if (!WithInvite(key, [&](vx::koravel::Invite &invite) { invite.Name = boxName; })) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return false;
    impl_->queue.push_back(key);
  }
  impl_->cv.notify_one();
  return true;
}

void Invites::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->installer.joinable() || impl_->stopping) return;
  impl_->installer = std::thread([impl = impl_.get()] { impl->Loop(); });
}

void Invites::Stop() {
  std::deque<uint32_t> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
  }
  impl_->cv.notify_all();
  if (impl_->installer.joinable()) impl_->installer.join();
  for (uint32_t key : dropped) impl_->Remove(key);
}

}  // namespace shell
