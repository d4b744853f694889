/*
 * The desktop program "koravel": brings the shell up, runs the UI loop and
 * takes it down again (startup.h).
 */
#include "shares.h"
#include "startup.h"
#include "update.h"

int main(int argc, char **argv) {
  shell::StartupHooks hooks;
  vx::update::Install(hooks, std::string(shell::Version()));  // chains startTasks and stopTasks
  shell::InstallShares(hooks);  // last: it chains startTasks and stopTasks
  shell::RunProgram(argc, argv, hooks);
}
