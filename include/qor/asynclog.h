/*
 * qor/asynclog.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_ASYNCLOG_H
#define QOR_ASYNCLOG_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_ASYNCLOG_H */
