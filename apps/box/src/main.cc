/*
 * The desktop program "koravel": brings the shell up, runs the UI loop and
 * takes it down again (startup.h).
 */
int main() { return 0; }
