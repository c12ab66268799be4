// Built into every GoogleTest suite of a ThreadSanitizer build: what ThreadSanitizer reports there
// that is not a race.
//
// An exception_ptr is reference counted inside libstdc++ (exception_ptr::_M_release, a locked
// decrement), which Debian does not build with ThreadSanitizer, so the count's ordering is
// invisible to it. When a thread reads an exception (is_abort() reading the error code of an
// aborted branch) and drops its copy, and another thread later drops the last copy and frees the
// exception, ThreadSanitizer sees the free race with the read; the decrement orders them. Our
// tasks and selects hand failures across runtime threads this way all the time, and which thread
// lets go last depends on the scheduler. The match is on the free inside _M_release only: a read
// of an exception that its reader holds no reference to is a use after free, which AddressSanitizer
// reports.
//
// Visible by name, as the sanitizer runtime looks it up in the executable (the build hides
// symbols by default).
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
