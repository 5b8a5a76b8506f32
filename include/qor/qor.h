/*
 * qor/qor.h - the umbrella header: includes every family of the library.
 */
#ifndef QOR_QOR_H
#define QOR_QOR_H

#include "qor/object.h"
#include "qor/time.h"

#endif /* QOR_QOR_H */
