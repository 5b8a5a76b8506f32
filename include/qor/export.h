/* SPDX-License-Identifier: MIT */
/**
 * @file qor/export.h
 * @brief export and linkage macros shared by every public header.
 *
 * The library is built with hidden visibility: only functions marked QOR_API
 * are exported from libqor.so.  Every header wraps its declarations in
 * QOR_BEGIN_DECLS / QOR_END_DECLS so that it compiles as C99 and as C++.
 */
#ifndef QOR_EXPORT_H
#define QOR_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define QOR_API __attribute__((visibility("default")))
#else
#define QOR_API
#endif

#ifdef __cplusplus
#define QOR_BEGIN_DECLS extern "C" {
#define QOR_END_DECLS }
#else
#define QOR_BEGIN_DECLS
#define QOR_END_DECLS
#endif

#endif /* QOR_EXPORT_H */
