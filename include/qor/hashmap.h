/*
 * qor/hashmap.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_HASHMAP_H
#define QOR_HASHMAP_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_HASHMAP_H */
