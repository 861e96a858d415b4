// The window tests' leak reports come from system libraries built without frame pointers: with
// the fast unwinder a report's stack ends inside the library, and a suppression could only name
// the whole library. The full unwinder names the functions, and tests/sanitizers/lsan.supp names
// those.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
