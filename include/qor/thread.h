/*
 * qor/thread.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_THREAD_H
#define QOR_THREAD_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_THREAD_H */
