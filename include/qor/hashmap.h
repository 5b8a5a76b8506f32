/* SPDX-License-Identifier: MIT */
/**
 * @file qor/hashmap.h
 * @brief a map from NUL-terminated string keys to pointer values.
 *
 * Conventions
 *  - A map is a plain heap object (hashmap_table, opaque), not a registered
 *    handle: it is not validated, so a destroyed map must not be used again.
 *    A NULL map or key is refused with -22 (-EINVAL) where noted.
 *  - The map copies and owns its keys (compared byte by byte, as strcmp
 *    does).  Values are `void *` words that belong to the caller: the map
 *    only stores and hands them back, never looks into them and never frees
 *    them (hashmap_destroy offers each one to a release callback).  NULL is
 *    a value like any other.
 *  - Results are 0 for success or one of the negative codes below.
 *  - A map has no lock: it must not be used by two threads at the same time.
 *    Callbacks run on the caller's thread.
 *
 * Layout: open addressing over a power-of-two number of slots (256 at
 * creation), a key standing at most 7 slots after its home slot (probe
 * paths of 8), the table doubling whenever it is half full or a new key's
 * probe path holds 8 other keys.  The table never shrinks.
 *
 * Growth bound: one put grows the table to at most 64 times the slots its
 * entries, the new one included, need at the half-full point (the smallest
 * table of 256 slots or more that holds them at most half full: 16384
 * slots for up to 128 entries, 32768 for up to 256, and so on).  Growth
 * when the table is half full always stays within it.  The key hash is
 * easy to invert, so keys that collide on one probe path are easy to make;
 * the bound keeps such keys from making one map reserve gigabytes.
 */
#ifndef QOR_HASHMAP_H
#define QOR_HASHMAP_H

#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/** Success. */
#define QOR_HASHMAP_OK 0
/** The key is not in the map, or the map is empty. */
#define QOR_HASHMAP_NOT_FOUND (-3)
/** No memory (or no room: see hashmap_put). */
#define QOR_HASHMAP_NO_MEMORY (-4)
/** The key is already in the map. */
#define QOR_HASHMAP_EXISTS (-5)
/** A NULL map, key, out pointer or callback where one is required (-EINVAL). */
#define QOR_HASHMAP_INVALID (-22)

/** Number of slots of a new map. */
#define QOR_HASHMAP_INITIAL_SLOTS 256
/** Number of slots of a key's probe path, its home slot first. */
#define QOR_HASHMAP_PROBE_LENGTH 8

/** The map (opaque). */
typedef struct hashmap_table hashmap_table;

/** Visitor of hashmap_iterate: 0 goes on, any other status stops the walk. */
typedef int32_t (*hashmap_visit_fn)(void *value, void *arg);

/** Release callback of hashmap_destroy, called once per value. */
typedef void (*hashmap_release_fn)(void *value, void *arg);

/**
 * @brief Create an empty map of 256 slots.
 * @return The new map; never NULL.
 * @warning When memory for the map cannot be had, the process ends with
 *          exit(-4) instead of returning.
 */
QOR_API hashmap_table *hashmap_create(void);

/**
 * @brief Add @p key with @p value, unless the key is already there.
 *
 * Grows the table first when it is half full or the key's probe path is
 * taken by other keys.  A growth builds the new table completely before it
 * releases the old one, so a growth that fails changes nothing.
 *
 * @param[in] map   The map.
 * @param[in] key   The key; the map stores its own copy.
 * @param[in] value The value, stored as given (NULL included).
 * A key is never in the map twice: the put looks for it along its whole
 * probe path, so after a remove opened a free slot in front of it, a put
 * of a key that is still stored further along its path returns -5 instead
 * of storing it a second time in the freed slot.
 *
 * @retval 0   Added.
 * @retval -5  @p key is already in the map (anywhere on its probe path);
 *             its value is not replaced.
 * @retval -4  Out of memory for the growth or the key copy; nothing was
 *             added and no entry was lost.  Also when the key's probe path
 *             is taken by keys that no table within the growth bound (see
 *             the top of this file) would part from it: keys whose hashes
 *             agree in all the low bits such a table uses do that, for
 *             instance keys of one hash, or keys forged to collide.  The
 *             map tells so from the hashes it stores and does not grow for
 *             them; entries stored before are kept, and a table that a
 *             half-full growth of this put doubled stays doubled.  Keys
 *             that a table within the bound does part make it grow as far
 *             as that takes, however sparse that leaves it.
 * @retval -22 @p map or @p key is NULL.
 */
QOR_API int32_t hashmap_put(hashmap_table *map, const char *key, void *value);

/**
 * @brief Look up the value of @p key.
 * @param[in]  map The map.
 * @param[in]  key The key.
 * @param[out] out Receives the value, or NULL when the key is missing.
 * @retval 0   Found; the value is in @p *out.
 * @retval -3  Not in the map; @p *out is NULL.
 * @retval -22 @p map, @p key or @p out is NULL (@p *out is NULL when @p out
 *             is not).
 */
QOR_API int32_t hashmap_get(hashmap_table *map, const char *key, void **out);

/**
 * @brief Call @p fn with each value (not the keys), in slot order.
 * @param[in] map The map; NULL counts as empty.
 * @param[in] fn  Visitor; a non-zero status stops the walk.
 * @param[in] arg Passed to every call of @p fn.
 * @retval 0   Every value was visited.
 * @retval -3  The map is empty or NULL; @p fn was not called.
 * @retval -22 @p fn is NULL (and the map is not empty).
 * @return Otherwise the first non-zero status of @p fn.
 * @warning @p fn must not put or remove entries of the same map: the walk
 *          would then miss entries or visit some twice (it stays on the
 *          map's live table, also when a put grew it).
 */
QOR_API int32_t hashmap_iterate(hashmap_table *map, hashmap_visit_fn fn, void *arg);

/**
 * @brief Remove @p key and hand back its value.
 * @param[in]  map The map.
 * @param[in]  key The key.
 * @param[out] out Receives the value, or NULL when the key is missing; may
 *                 be NULL.
 * @retval 0   Removed; the map's key copy is freed.
 * @retval -3  Not in the map.
 * @retval -22 @p map or @p key is NULL.
 * @note The value is not released: that is the caller's business.
 */
QOR_API int32_t hashmap_remove(hashmap_table *map, const char *key, void **out);

/**
 * @brief Remove every entry; the table keeps its size.
 * @param[in] map The map.
 * @retval 0   Done (also for an empty map).
 * @retval -22 @p map is NULL.
 * @note Values are not released; the map's key copies are.
 */
QOR_API int32_t hashmap_remove_all(hashmap_table *map);

/**
 * @brief Free the map, offering each value to @p fn.
 *
 * Walks the slots from the last down to the first.  For every entry it
 * prints one ERROR line on standard output with the key and the low 32 bits
 * of the value as eight hexadecimal digits
 * ("...[ERROR][hashmap_destroy][NNNN]key K data XXXXXXXX"), frees the key
 * copy, then calls @p fn(value, @p arg).  An empty map prints nothing; use
 * hashmap_remove_all first for a quiet destroy.
 *
 * @param[in] map The map; NULL does nothing.  It must not be used afterwards.
 * @param[in] fn  Release callback for the values; may be NULL.
 * @param[in] arg Passed to every call of @p fn.
 * @warning @p fn must not call any function on @p map.
 */
QOR_API void hashmap_destroy(hashmap_table *map, hashmap_release_fn fn, void *arg);

/**
 * @brief Count the entries.
 * @param[in] map The map; may be NULL.
 * @return The number of entries; 0 for a NULL map.
 */
QOR_API int32_t hashmap_size(const hashmap_table *map);

QOR_END_DECLS

#endif /* QOR_HASHMAP_H */
