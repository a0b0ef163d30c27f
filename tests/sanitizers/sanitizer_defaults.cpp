// The sanitizer runtimes' default options, linked into every executable of a sanitizer build,
// so that a test, the program and a fuzz target behave alike however they are started. The
// variables ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS still add to them.

// The runtimes call these before they are set up, so they are kept out of every instrumentation.
#define SANITIZER_HOOK                                                                             \
  extern "C"                                                                                       \
      __attribute__((no_sanitize("address", "thread", "undefined"), visibility("default"), used))  \
      const char*

SANITIZER_HOOK __asan_default_options() {
  return "detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
         ":detect_leaks=1" SYMBOLIZER_OPTION;
}

SANITIZER_HOOK __lsan_default_options() {
  return "suppressions=" SUPPRESSIONS_DIR "/lsan.supp:print_suppressions=0";
}

SANITIZER_HOOK __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1" SYMBOLIZER_OPTION;
}

SANITIZER_HOOK __tsan_default_options() {
  return "suppressions=" SUPPRESSIONS_DIR "/tsan.supp:second_deadlock_stack=1" SYMBOLIZER_OPTION;
}
