/*
 * qor/server.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_SERVER_H
#define QOR_SERVER_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_SERVER_H */
