/*
 * qor/exercise.h - (declarations to come with this family's implementation)
 */
#ifndef QOR_EXERCISE_H
#define QOR_EXERCISE_H

#include "qor/export.h"

QOR_BEGIN_DECLS

QOR_END_DECLS

#endif /* QOR_EXERCISE_H */
