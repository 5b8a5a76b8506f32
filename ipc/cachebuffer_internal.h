/* SPDX-License-Identifier: MIT */
// ipc/cachebuffer_internal.h - the cache buffer's module frame, for code
// inside the library (and white-box tests) that must hold a buffer the way
// a call in progress does: qor::ObjectRef<QorCacheBuffer> over
// QorCacheBufferSetDefault() with QorCacheBufferRelease.  Hidden in the
// shared library.
#ifndef QOR_IPC_CACHEBUFFER_INTERNAL_H
#define QOR_IPC_CACHEBUFFER_INTERNAL_H

#include "core/module.h"
#include "qor/cachebuffer.h"

namespace qor {

// The "QorCacheBufuferSet" object set, created on first use.
ModuleSet &QorCacheBufferSetDefault();
// The registry release function of every buffer: closes and frees it.
void QorCacheBufferRelease(void *record);

}  // namespace qor

#endif  // QOR_IPC_CACHEBUFFER_INTERNAL_H
