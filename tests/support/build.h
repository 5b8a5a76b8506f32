// Test helpers: what the running build can do and how fast it runs.
#ifndef QOR_TESTS_SUPPORT_BUILD_H
#define QOR_TESTS_SUPPORT_BUILD_H

namespace qortest {

// Sanitizer builds and armhf (run under qemu-user here) are several times
// slower: stress counts are divided by this, `slow` there and 1 natively.
// Inline so that it sees the sanitizer macros of the test's own build.
inline int StressDivisor(int slow) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return slow;
#else
  return sizeof(void *) == 4 ? slow : 1;
#endif
}

// True when the program is linked with the library's objects built with
// QOR_FAULT_INJECTION, so qor::FaultInjectFailAt and qor::AllocCount
// exist; false in a program linked with the shared library (which hides
// them) and in builds without the hooks.
bool HaveFaultInjection();

}  // namespace qortest

#endif
