// Built into every test program: suppressions that ThreadSanitizer reads at start.

#if defined(__SANITIZE_THREAD__)
// libstdc++ is not built with TSan, so the atomic reference count of std::exception_ptr is
// invisible to it: an exception released on one thread after another thread used it (a failure
// handed across threads through a task or a future) looks like a race.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
