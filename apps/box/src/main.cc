/*
 * The desktop program "koravel": brings the shell up, runs the UI loop and
 * takes it down again (startup.h).
 */
#include "boxroot.h"
#include "proxy.h"
#include "shares.h"
#include "startup.h"
#include "update.h"

int main(int argc, char **argv) {
  shell::StartupHooks hooks;
  hooks.natives.checkProxy = vx::proxy::CheckProxyHook();  // proxies tried against the lookup host
  hooks.providerSetup = [&hooks](shell::Shell &s) {
    return shell::DoPls(s, shell::PlsProxyTester(hooks.natives.checkProxy)) == 0;
  };
  hooks.askBoxRoot = [&hooks](shell::Shell &s) {
    auto [folder, err] = shell::DoBoxRoot(s, hooks.natives);
    if (err) s.Log()->Warnf("%s", err->Error());
    return folder;
  };
  hooks.showStartFailure = [](shell::Shell &s, const shell::StartFailure &failure) {
    if (auto err = shell::DoStartFailure(s, failure)) s.Log()->Warnf("%s", err->Error());
  };
  vx::update::Install(hooks, std::string(shell::Version()));  // chains startTasks and stopTasks
  shell::InstallShares(hooks);  // last: it chains startTasks and stopTasks
  shell::RunProgram(argc, argv, hooks);
}
