#include "support/build.h"

// The library's allocation hooks, defined only in fault-injection builds
// (and hidden in the shared library): weak references tell.
namespace qor {
void FaultInjectFailAt(long n) __attribute__((weak));
long AllocCount() __attribute__((weak));
}  // namespace qor

namespace qortest {

bool HaveFaultInjection() { return &qor::FaultInjectFailAt != nullptr && &qor::AllocCount != nullptr; }

}  // namespace qortest
