/* SPDX-License-Identifier: MIT */
// core/testpoint.h - the one seam for test hooks.
//
// The library's sources are compiled twice: once without QOR_TEST_HOOKS for
// what ships (libqor.so, libqor.a) and once with it for the internal test
// archive (qor_internal).  A hook's state and setter exist only in the
// second; in the first each point is an inline no-op, or the constant it
// stands in for, so no hook symbol reaches the shipped library
// (tests/check_hooks.cmake fails the build's tests if one does).  The
// allocation-failure and pause hooks of QOR_FAULT_INJECTION are compiled into
// the internal archive alone as well.  docs/ARCHITECTURE.md lists every hook.
#ifndef QOR_CORE_TESTPOINT_H
#define QOR_CORE_TESTPOINT_H

// A point's no-op stand-in in what ships: always inlined, so that even an
// unoptimised build emits no symbol of the hook's name.
#define QOR_TEST_POINT_NOOP __attribute__((always_inline)) inline

#ifdef QOR_TEST_HOOKS
#define QOR_TEST_HOOKS_ON 1
// Runs `stmt` (a hook call) in the internal archive; nothing in what ships.
#define QOR_TEST_POINT(stmt) \
  do {                       \
    stmt;                    \
  } while (0)
#else
#define QOR_TEST_HOOKS_ON 0
#define QOR_TEST_POINT(stmt) static_cast<void>(0)
#endif

#endif  // QOR_CORE_TESTPOINT_H
