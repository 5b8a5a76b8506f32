/*
 * qor/cachebuffer.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_CACHEBUFFER_H
#define QOR_CACHEBUFFER_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_CACHEBUFFER_H */
