/* SPDX-License-Identifier: MIT */
/**
 * @file qor/sort.h
 * @brief binary search and in-place sort over arrays of 32-bit words.
 *
 * Conventions
 *  - Elements are 32-bit words in a caller-owned array indexed from 0;
 *    counts, bounds and indices are `int`, and bounds are inclusive.
 *  - The search and QorQuickyUnsignalSort compare words as unsigned 32-bit
 *    numbers (0xFFFFFFFF is the largest); QorQuickySignalSort compares them
 *    as signed 32-bit numbers (INT32_MIN is the smallest).
 *  - Mind the argument orders: binary_search takes the key between the two
 *    bounds, QorUnsignalSearch takes the key first and the count last, and
 *    the sorts take the count first and the array second.
 *  - Nothing here keeps state, takes a lock, allocates or prints: every
 *    function may be called from any thread, as long as no other thread
 *    writes the same array meanwhile.
 *  - The sorts take O(n log n) time in the worst case (also for input that is
 *    already sorted, reversed or all equal) and use O(log n) stack, so they
 *    are safe on small thread stacks.  They are not stable, which is
 *    invisible for plain words.
 */
#ifndef QOR_SORT_H
#define QOR_SORT_H

#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/**
 * @brief Tell whether @p key occurs among the elements @p low to @p high.
 *
 * Halves the range [@p low, @p high] until it meets @p key.  Only presence
 * is reported, never the position.
 *
 * @param[in] array Array in ascending unsigned order (on an unordered array
 *                  the answer is whatever the probes meet).
 * @param[in] low   First index of the range (inclusive); must be >= 0.
 * @param[in] key   Word to look for.
 * @param[in] high  Last index of the range (inclusive).
 * @retval 1 @p key is in the range.
 * @retval 0 @p key is not in the range, the range is empty (@p low >
 *           @p high), or @p array is NULL.
 */
QOR_API int binary_search(const uint32_t *array, int low, uint32_t key, int high);

/**
 * @brief Tell whether @p key occurs among the first @p count elements.
 *
 * Same as binary_search(array, 0, key, count - 1).
 *
 * @param[in] key   Word to look for.
 * @param[in] array Array in ascending unsigned order.
 * @param[in] count Number of elements; 0 or less reads nothing.
 * @retval 1 @p key is in the array.
 * @retval 0 @p key is not in the array, @p count <= 0, or @p array is NULL.
 */
QOR_API int QorUnsignalSearch(uint32_t key, const uint32_t *array, int count);

/**
 * @brief Sort the first @p count words of @p array in place, ascending,
 *        compared as unsigned 32-bit numbers.
 *
 * The result is what binary_search and QorUnsignalSearch expect.
 *
 * @param[in]     count Number of elements; 1 or less changes nothing.
 * @param[in,out] array The words to sort; NULL changes nothing.
 * @retval 0 Always.
 */
QOR_API int QorQuickyUnsignalSort(int count, uint32_t *array);

/**
 * @brief Sort the first @p count words of @p array in place, ascending,
 *        compared as signed 32-bit numbers.
 *
 * Negative numbers come first: INT32_MIN, ..., -1, 0, 1, ..., INT32_MAX.
 * Read as unsigned words this is not ascending, so do not search the result
 * with binary_search.  The array is the same word array that the other
 * sorts take; each word is read as the int32_t with the same bits.
 *
 * @param[in]     count Number of elements; 1 or less changes nothing.
 * @param[in,out] array The words to sort; NULL changes nothing.
 * @retval 0 Always.
 */
QOR_API int QorQuickySignalSort(int count, uint32_t *array);

QOR_END_DECLS

#endif /* QOR_SORT_H */
