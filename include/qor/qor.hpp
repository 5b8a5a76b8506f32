// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/qor.hpp
 * @brief the whole C++ layer: includes qor/qor.h and every family's .hpp.
 *
 * The C++ layer is header-only C++17 over the C API (see qor/handle.hpp for
 * its conventions).  It adds nothing to libqor.so.
 */
#ifndef QOR_QOR_HPP
#define QOR_QOR_HPP

#include "qor/qor.h"

#include "qor/handle.hpp"
#include "qor/log.hpp"
#include "qor/thread.hpp"
#include "qor/msgqueue.hpp"
#include "qor/cachebuffer.hpp"
#include "qor/asyncfile.hpp"
#include "qor/asynclog.hpp"
#include "qor/server.hpp"
#include "qor/config.hpp"
#include "qor/hashmap.hpp"

#endif  // QOR_QOR_HPP
