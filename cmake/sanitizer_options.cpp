// The sanitizers' settings of every test program, built in so that a test run by hand behaves
// as under ctest; a *SAN_OPTIONS variable still adds to them. ThreadSanitizer's suppressions
// name only frames of libraries this project does not build (tsan.supp, with the reasons).
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=1:strict_string_checks=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" QUARRIN_TSAN_SUPPRESSIONS;
}
