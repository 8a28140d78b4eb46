// The sanitizers' defaults for every fuzz target (ASAN_OPTIONS still
// overrides them), chosen for speed without losing a finding:
// - a 4 MiB quarantine instead of 256 MiB: a freed block stays poisoned
//   across the next few inputs, more than any one input allocates apart
//   from its largest receive buffers, and allocations stop costing a fresh
//   page each (most of a target's time with the default);
// - allocation and free stacks of 10 frames instead of 30, which still reach
//   from the client's allocation through the harness; a crash's own stack is
//   printed whole.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:malloc_context_size=10"; }
