// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/hashmap.hpp
 * @brief C++ face of the string-keyed hash map: a typed owner that releases
 *        its values through a callable.
 *
 * Results are the map's own codes (qor/hashmap.h): QOR_HASHMAP_OK,
 * QOR_HASHMAP_NOT_FOUND (-3), QOR_HASHMAP_NO_MEMORY (-4), QOR_HASHMAP_EXISTS (-5),
 * QOR_HASHMAP_INVALID (-22).  A map has no lock: one map must not be used by
 * two threads at the same time.
 */
#ifndef QOR_HASHMAP_HPP
#define QOR_HASHMAP_HPP

#include <cstdint>
#include <type_traits>
#include <utility>

#include "qor/handle.hpp"
#include "qor/hashmap.h"

namespace qor {

/**
 * @brief Owner of a hash map from string keys to `T *` values.
 *
 * The map copies its keys; the values stay the caller's until the map is
 * destroyed: then (destructor, reset() or assignment) hashmap_destroy offers
 * each value still in the map to the release callable given at creation,
 * which is where they are freed.  As in C, that destroy prints one ERROR
 * line per entry left; Clear() first for a quiet end.
 *
 * @tparam T The pointed-to value type (`void` for untyped words).
 */
template <class T>
class HashMap {
 public:
  /** A value. */
  using Value = T *;

  /** @brief An empty owner. */
  HashMap() noexcept = default;

  /**
   * @brief Take over @p adopt (from hashmap_create), without a release
   *        callable.
   * @param[in] adopt The map, or NULL.
   */
  explicit HashMap(hashmap_table *adopt) noexcept : map_(adopt) {}

  /** @brief Destroys the map, releasing each value left in it. */
  ~HashMap() { reset(); }

  /**
   * @brief Take over @p other's map and release callable; @p other is left
   *        empty.
   * @param[in,out] other The owner to move from.
   */
  HashMap(HashMap &&other) noexcept : map_(other.map_), release_(std::move(other.release_)) { other.map_ = nullptr; }

  /**
   * @brief Destroy the owned map, then take over @p other's.
   * @param[in,out] other The owner to move from; left empty.
   * @return This owner.
   */
  HashMap &operator=(HashMap &&other) noexcept {
    if (this != &other) {
      reset();
      map_ = other.map_;
      other.map_ = nullptr;
      release_ = std::move(other.release_);
    }
    return *this;
  }

  HashMap(const HashMap &) = delete;
  HashMap &operator=(const HashMap &) = delete;

  /**
   * @brief Create an empty map whose values are not released (hashmap_create).
   * @return The owner; never empty (hashmap_create ends the process when it
   *         has no memory).
   */
  static HashMap Create() noexcept { return HashMap(::hashmap_create()); }

  /**
   * @brief Create an empty map whose values are released by @p release.
   * @param[in] release Callable taking a `T *`, called once per value still
   *                    in the map when it is destroyed (and by Clear()); a
   *                    null function pointer or empty std::function is none.
   * @return The owner; empty when memory for the callable ran out.
   */
  template <class Release>
  static HashMap Create(Release &&release) {
    if (detail::IsNullCallable(release)) return Create();
    auto fn = detail::UniqueFunction<void(T *)>::Make(std::forward<Release>(release));
    if (!fn) return HashMap();
    HashMap m(::hashmap_create());
    m.release_ = std::move(fn);
    return m;
  }

  /**
   * @brief Add @p key with @p value unless the key is there (hashmap_put).
   * @param[in] key   The key (a C string, std::string or std::string_view);
   *                  the map keeps its own copy.
   * @param[in] value The value (NULL included).
   * @retval 0 Added.
   * @retval -5 The key is there already; its value is kept.
   * @retval -4 Out of memory, or no room for the key within the growth
   *         bound (see hashmap_put); nothing stored is lost.
   * @retval -22 Empty owner, or a NULL key or one holding a NUL.
   */
  int Put(const StringArg &key, T *value) {
    return ::hashmap_put(map_, key.c_str(), const_cast<void *>(static_cast<const void *>(value)));
  }

  /**
   * @brief Look up @p key (hashmap_get).
   * @param[in]  key The key.
   * @param[out] out Receives the value, or NULL when the key is missing.
   * @retval 0 Found.
   * @retval -3 Not in the map.
   * @retval -22 Empty owner, or a NULL key or one holding a NUL.
   */
  int Get(const StringArg &key, T *&out) const {
    void *v = nullptr;
    const int r = ::hashmap_get(map_, key.c_str(), &v);
    out = static_cast<T *>(v);
    return r;
  }

  /**
   * @brief The value of @p key, or NULL when it is missing (or its value is
   *        NULL: use Get() or Contains() to tell).
   * @param[in] key The key.
   * @return The value or NULL.
   */
  T *Find(const StringArg &key) const {
    T *v = nullptr;
    Get(key, v);
    return v;
  }

  /**
   * @brief Whether @p key is in the map.
   * @param[in] key The key.
   * @return true when found.
   */
  bool Contains(const StringArg &key) const {
    T *v = nullptr;
    return Get(key, v) == QOR_HASHMAP_OK;
  }

  /**
   * @brief Remove @p key and hand its value back, unreleased
   *        (hashmap_remove).
   * @param[in]  key The key.
   * @param[out] out Receives the value (NULL when missing); may be NULL.
   * @retval 0 Removed.
   * @retval -3 Not in the map.
   * @retval -22 Empty owner, or a NULL key or one holding a NUL.
   */
  int Remove(const StringArg &key, T **out = nullptr) {
    void *v = nullptr;
    const int r = ::hashmap_remove(map_, key.c_str(), &v);
    if (out != nullptr) *out = static_cast<T *>(v);
    return r;
  }

  /**
   * @brief Remove every entry without releasing the values
   *        (hashmap_remove_all).
   * @retval 0 Done.
   * @retval -22 Empty owner.
   */
  int RemoveAll() noexcept { return ::hashmap_remove_all(map_); }

  /**
   * @brief Release every value through the release callable, then remove
   *        every entry; quiet, unlike the destroy.
   * @retval 0 Done.
   * @retval -22 Empty owner.
   */
  int Clear() {
    if (map_ == nullptr) return QOR_HASHMAP_INVALID;
    if (release_) ::hashmap_iterate(map_, &ReleaseVisit, &release_);
    return ::hashmap_remove_all(map_);
  }

  /**
   * @brief Call @p visit with each value, in slot order (hashmap_iterate).
   * @param[in] visit Callable taking a `T *` and returning int (non-zero
   *                  stops the walk) or nothing; it must not put or remove
   *                  entries of this map.
   * @retval 0 Every value was visited.
   * @retval -3 The map is empty (or the owner is); @p visit was not called.
   * @retval -22 @p visit is a null function pointer or empty std::function.
   * @return Otherwise the first non-zero result of @p visit.
   */
  template <class Visit>
  int ForEach(Visit &&visit) const {
    if (detail::IsNullCallable(visit)) return QOR_HASHMAP_INVALID;
    using F = std::remove_reference_t<Visit>;
    // A function named without '&' has no object address to pass: visit
    // through a pointer to it instead.
    if constexpr (std::is_function_v<F>) {
      return ForEach(&visit);
    } else {
      return ::hashmap_iterate(map_, &ForEachVisit<F>, const_cast<void *>(static_cast<const void *>(&visit)));
    }
  }

  /**
   * @brief Count the entries (hashmap_size).
   * @return The number of entries; 0 for an empty owner.
   */
  int Size() const noexcept { return ::hashmap_size(map_); }

  /**
   * @brief The C map, still owned here.
   * @return The map, or NULL.
   */
  hashmap_table *get() const noexcept { return map_; }

  /**
   * @brief Give up the map without destroying it; the release callable is
   *        dropped (the values are then the business of whoever destroys
   *        the map).
   * @return The map, or NULL.
   */
  hashmap_table *release() noexcept {
    hashmap_table *m = map_;
    map_ = nullptr;
    release_ = detail::UniqueFunction<void(T *)>();
    return m;
  }

  /**
   * @brief Destroy the owned map now, releasing its values, and own
   *        @p adopt instead (with the same release callable).
   * @param[in] adopt A map to take over, or NULL.  The map owned already
   *                  (reset(get())) changes nothing.
   */
  void reset(hashmap_table *adopt = nullptr) noexcept {
    if (adopt == map_) return;  // reset(get()): the map stays
    hashmap_table *old = map_;
    map_ = adopt;
    if (old != nullptr) ::hashmap_destroy(old, release_ ? &ReleaseValue : nullptr, &release_);
  }

  /**
   * @brief Whether a map is owned.
   * @return true when get() is not NULL.
   */
  explicit operator bool() const noexcept { return map_ != nullptr; }

 private:
  using ReleaseFn = detail::UniqueFunction<void(T *)>;

  static void ReleaseValue(void *value, void *arg) noexcept {
    (*static_cast<ReleaseFn *>(arg))(static_cast<T *>(value));
  }
  static std::int32_t ReleaseVisit(void *value, void *arg) noexcept {
    ReleaseValue(value, arg);
    return 0;
  }
  template <class F>
  static std::int32_t ForEachVisit(void *value, void *arg) noexcept {
    return detail::InvokeAsInt(*static_cast<F *>(arg), static_cast<T *>(value));
  }

  hashmap_table *map_ = nullptr;
  ReleaseFn release_;
};

}  // namespace qor

#endif  // QOR_HASHMAP_HPP
