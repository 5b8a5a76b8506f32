/*
 * qor/asyncfile.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_ASYNCFILE_H
#define QOR_ASYNCFILE_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_ASYNCFILE_H */
