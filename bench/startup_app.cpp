// The desktop client's own run function, built into the start-up benchmark
// unchanged but for two names: its entry, so the benchmark keeps its own
// main, and the page-call hand-over, so the benchmark sees the first answer
// (startup.cpp defines dispatch_invoke_noted around the real one).
#define main tavrin_desktop_main
#define dispatch_invoke dispatch_invoke_noted
#include "app/main.cpp"
