// Under LeakSanitizer: fontconfig, which Qt's font database loads, keeps caches
// that it never frees. Only that library's allocations are suppressed.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
