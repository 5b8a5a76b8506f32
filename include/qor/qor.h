/* SPDX-License-Identifier: MIT */
/**
 * @file qor/qor.h
 * @brief the umbrella header: includes every family of the library.
 */
#ifndef QOR_QOR_H
#define QOR_QOR_H

#include "qor/version.h"
#include "qor/log.h"
#include "qor/object.h"
#include "qor/time.h"
#include "qor/str.h"
#include "qor/sort.h"
#include "qor/thread.h"
#include "qor/msgqueue.h"
#include "qor/cachebuffer.h"
#include "qor/asyncfile.h"
#include "qor/asynclog.h"
#include "qor/server.h"
#include "qor/config.h"
#include "qor/hashmap.h"
#include "qor/exercise.h"

#endif /* QOR_QOR_H */
