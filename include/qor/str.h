/*
 * qor/str.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_STR_H
#define QOR_STR_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_STR_H */
