// Under LeakSanitizer: fontconfig, which Qt's font database loads, keeps caches
// that it never frees; so does libdbus, which Qt's xcb platform opens (for the
// accessibility bus). Only those libraries' allocations are suppressed.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif
