// SPDX-License-Identifier: MIT
// core/version.cpp - the run-time version (qor/version.h, generated).
#include "qor/version.h"

extern "C" QOR_API uint32_t QorVersion(void) { return QOR_VERSION; }
