// core/log.cpp - the diagnostic line printer.
#include "core/log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace qor {

int LogV(uint32_t mask, const char *tag, const char *format, va_list ap) {
  if ((mask & 0x80000000u) == 0) return 0;
  char buf[4096];
  memset(buf, 0, sizeof(buf));
  vsnprintf(buf, sizeof(buf) - 1, format, ap);
  if (tag == nullptr) return printf("%s", buf);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // One printf per line: stdout's own lock keeps concurrent lines whole.
  return printf("[%s][time:%lu:%03lu]%s", tag, static_cast<unsigned long>(ts.tv_sec),
                static_cast<unsigned long>(ts.tv_nsec / 1000000), buf);
}

int Log(uint32_t mask, const char *tag, const char *format, ...) {
  if ((mask & 0x80000000u) == 0) return 0;
  va_list ap;
  va_start(ap, format);
  int rc = LogV(mask, tag, format, ap);
  va_end(ap);
  return rc;
}

}  // namespace qor
