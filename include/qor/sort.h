/*
 * qor/sort.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_SORT_H
#define QOR_SORT_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_SORT_H */
