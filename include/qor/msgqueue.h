/*
 * qor/msgqueue.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_MSGQUEUE_H
#define QOR_MSGQUEUE_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_MSGQUEUE_H */
