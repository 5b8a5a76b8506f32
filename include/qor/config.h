/*
 * qor/config.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_CONFIG_H
#define QOR_CONFIG_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_CONFIG_H */
