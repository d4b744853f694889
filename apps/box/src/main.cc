/*
 * The desktop program "koravel": brings the shell up, runs the UI loop and
 * takes it down again (startup.h).
 */
#include "startup.h"

int main(int argc, char **argv) { shell::RunProgram(argc, argv, shell::StartupHooks{}); }
