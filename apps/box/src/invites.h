/*
 * The shell's invitation table and its serial installer. Invitations read
 * from files (the drop folder) or from the page live here under random
 * non-zero 32-bit keys; the page names them only by key. Installations the
 * page asks for (inviteInstallAsync) run one after another, in the order
 * asked, on one installer task; a failed one raises event 234 with the box
 * name, and the invitation leaves the table either way.
 *
 * Threads. The table is guarded by one lock held only for a lookup,
 * insertion or removal; a handle is used by one thread at a time (WithInvite
 * runs the work under the handle's own lock). Stop ends the installer after
 * the installation in hand, dropping the queued ones.
 */
#ifndef VX_APPS_SHELL_INVITES_H
#define VX_APPS_SHELL_INVITES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "koravel.h"

namespace shell {

struct Shell;

class Invites {
 public:
  explicit Invites(Shell &shell);
  ~Invites();
  Invites(const Invites &) = delete;
  Invites &operator=(const Invites &) = delete;

  /* Stores `invite` under a fresh random non-zero key (set as its Key) and
   * gives the key. */
  uint32_t Add(vx::koravel::Invite invite);
  /* Runs `work` with the invitation of `key`, one thread at a time per
   * handle; false when no such key. */
  bool WithInvite(uint32_t key, const std::function<void(vx::koravel::Invite &)> &work);
  /* Frees the invitation of `key`; unknown keys are fine. */
  void Remove(uint32_t key);

  /* Queues the invitation of `key` for installation under `boxName`;
   * false when no such key. Returns once the installer's queue took it. */
  bool InstallAsync(uint32_t key, const std::string &boxName);

  /* Starts the installer task. */
  void Start();
  /* Ends it (see the file comment). Main thread, before the engine stops. */
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell

#endif
