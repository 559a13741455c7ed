// Defaults for the sanitizer build, linked into every test program; the ASAN_OPTIONS,
// UBSAN_OPTIONS and LSAN_OPTIONS environment variables still override them.

extern "C" const char *__asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1";
}

extern "C" const char *__ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

// Leaks inside system libraries that we cannot mend; each entry is explained in the file.
extern "C" const char *__lsan_default_options() {
  return "suppressions=" QV_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
