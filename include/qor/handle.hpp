// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/handle.hpp
 * @brief the C++ layer's common pieces: the move-only handle owner that
 *        every handle family's owner is built on.
 *
 * Conventions of the C++ layer (the .hpp headers beside the C ones)
 *  - Header-only C++17 over the C API: nothing of it is in libqor.so, and
 *    every call goes through the family's exported C functions, so the C
 *    behaviour (results, diagnostics, thread-safety) is exactly the one that
 *    the C headers document.
 *  - Owners are move-only.  An owner's destructor calls the family's
 *    destroy; get() lends the C handle, release() gives it up (the caller
 *    then destroys it with the C API), reset() destroys now.
 *  - Nothing throws, and nothing ends the process when memory runs out:
 *    failure to create is an empty owner (test it with `explicit operator
 *    bool`), and operations return the library's own result codes.  The
 *    layer allocates only with `new (std::nothrow)` (never through
 *    std::string, whose allocation failure aborts under -fno-exceptions):
 *    texts it returns are a qor::Text or a fixed-size value, and each call
 *    says what a failed allocation gives.  It works in applications built
 *    with -fno-exceptions and -fno-rtti.
 *  - Every C call is qualified with the global scope, so that a declaration
 *    of the same name inside namespace qor can never capture it.
 *  - Callables (lambdas with captures) replace the C callbacks and their
 *    untyped contexts.  nullptr, a null function pointer and an empty
 *    std::function all mean "no callable".  A callable that throws ends the process through
 *    std::terminate, as a throwing std::thread function does: no exception
 *    ever unwinds through the library.
 */
#ifndef QOR_HANDLE_HPP
#define QOR_HANDLE_HPP

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qor {

/**
 * @brief Move-only owner of one C handle.
 *
 * Holds the creation reference of a handle and gives it back with the
 * family's destroy when it is destroyed, reset or assigned over.
 *
 * @tparam Traits Supplies `Handle` (the C record type, e.g. QorMessageQueue)
 *                and `static int Destroy(Handle *)` (the family's destroy).
 */
template <class Traits>
class UniqueHandle {
 public:
  /** The C record type. */
  using Handle = typename Traits::Handle;

  /** @brief An empty owner. */
  constexpr UniqueHandle() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from the family's C create, or NULL.
   */
  explicit UniqueHandle(Handle *adopt) noexcept : h_(adopt) {}

  /** @brief Destroys the owned handle, if any. */
  ~UniqueHandle() { reset(); }

  /**
   * @brief Take over @p other's handle; @p other is left empty.
   * @param[in,out] other The owner to move from.
   */
  UniqueHandle(UniqueHandle &&other) noexcept : h_(other.release()) {}

  /**
   * @brief Destroy the owned handle, then take over @p other's.
   * @param[in,out] other The owner to move from; left empty.
   * @return This owner.
   */
  UniqueHandle &operator=(UniqueHandle &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  UniqueHandle(const UniqueHandle &) = delete;
  UniqueHandle &operator=(const UniqueHandle &) = delete;

  /**
   * @brief The C handle, still owned here.
   * @return The handle, or NULL for an empty owner.
   */
  Handle *get() const noexcept { return h_; }

  /**
   * @brief Give up the handle without destroying it.
   * @return The handle (its creation reference is now the caller's, to be
   *         given back with the family's C destroy), or NULL.
   */
  Handle *release() noexcept {
    Handle *h = h_;
    h_ = nullptr;
    return h;
  }

  /**
   * @brief Destroy the owned handle now and own @p adopt instead.
   * @param[in] adopt A handle to take over, or NULL to stay empty.  The
   *                  handle owned already (reset(get())) changes nothing.
   * @return The result of the family's destroy for the handle owned before,
   *         or 0 when there was none or it was @p adopt.
   */
  int reset(Handle *adopt = nullptr) noexcept {
    if (adopt == h_) return 0;  // reset(get()): the handle stays, undestroyed
    Handle *old = h_;
    h_ = adopt;
    return old != nullptr ? Traits::Destroy(old) : 0;
  }

  /**
   * @brief Whether a handle is owned.
   * @return true when get() is not NULL.
   */
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  Handle *h_ = nullptr;
};

/** @cond QOR_DETAIL */
namespace detail {

// A move-only type-erased callable: what std::function is, minus the copy
// requirement (callables may capture move-only state) and minus exceptions
// (an allocation failure gives an empty function instead of std::bad_alloc).
template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(UniqueFunction &&o) noexcept : obj_(o.obj_), call_(o.call_), destroy_(o.destroy_) { o.obj_ = nullptr; }
  UniqueFunction &operator=(UniqueFunction &&o) noexcept {
    if (this != &o) {
      Clear();
      obj_ = o.obj_;
      call_ = o.call_;
      destroy_ = o.destroy_;
      o.obj_ = nullptr;
    }
    return *this;
  }
  UniqueFunction(const UniqueFunction &) = delete;
  UniqueFunction &operator=(const UniqueFunction &) = delete;
  ~UniqueFunction() { Clear(); }

  // Empty when memory for the callable could not be had.
  template <class F>
  static UniqueFunction Make(F &&f) {
    using D = std::decay_t<F>;
    UniqueFunction u;
    D *p = new (std::nothrow) D(std::forward<F>(f));
    if (p == nullptr) return u;
    u.obj_ = p;
    u.call_ = [](void *o, A... a) -> R { return (*static_cast<D *>(o))(std::forward<A>(a)...); };
    u.destroy_ = [](void *o) { delete static_cast<D *>(o); };
    return u;
  }

  explicit operator bool() const noexcept { return obj_ != nullptr; }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void Clear() noexcept {
    if (obj_ != nullptr) destroy_(obj_);
    obj_ = nullptr;
  }
  void *obj_ = nullptr;
  R (*call_)(void *, A...) = nullptr;
  void (*destroy_)(void *) = nullptr;
};

// A callback slot given as nullptr means "no callback".
template <class F>
inline constexpr bool kIsNone = std::is_same_v<std::decay_t<F>, std::nullptr_t>;

template <class F>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

// A null function pointer (or member pointer) or an empty std::function is
// no callable either: it is never stored, so never called through.
template <class F>
bool IsNullCallable(const F &f) noexcept {
  using D = std::decay_t<F>;
  if constexpr (kIsNone<F>) {
    return true;
  } else if constexpr (std::is_function_v<F>) {
    return false;  // a function named without '&': never null, and comparing it would warn
  } else if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
    return f == nullptr;
  } else if constexpr (IsStdFunction<D>::value) {
    return !f;
  } else {
    return false;
  }
}

// Calls `f` with `args` when it accepts them, else with nothing; a void
// result counts as 0.
template <class F, class... Args>
int InvokeAsInt(F &f, Args &&...args) {
  if constexpr (std::is_invocable_v<F &, Args...>) {
    if constexpr (std::is_void_v<std::invoke_result_t<F &, Args...>>) {
      std::invoke(f, std::forward<Args>(args)...);
      return 0;
    } else {
      return static_cast<int>(std::invoke(f, std::forward<Args>(args)...));
    }
  } else {
    static_assert(std::is_invocable_v<F &>, "the callable takes the documented arguments, or none");
    if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
      std::invoke(f);
      return 0;
    } else {
      return static_cast<int>(std::invoke(f));
    }
  }
}

// A NUL-terminated copy of a string_view for the C API.  Short strings (the
// usual keys) are copied to a buffer inside the object, so that a lookup
// allocates nothing; longer ones go to the heap.
class CString {
 public:
  CString() = default;
  CString(const CString &) = delete;
  CString &operator=(const CString &) = delete;
  ~CString() { delete[] big_; }

  // False when `s` holds a NUL (the C side would see a shorter string than
  // the caller gave) or memory for a long copy ran out.
  bool Set(std::string_view s) noexcept {
    if (s.find('\0') != std::string_view::npos) return false;
    char *to = small_;
    if (s.size() >= sizeof(small_)) {
      delete[] big_;
      big_ = new (std::nothrow) char[s.size() + 1];
      if (big_ == nullptr) return false;
      to = big_;
    }
    if (!s.empty()) std::memcpy(to, s.data(), s.size());  // an empty view may have no data
    to[s.size()] = '\0';
    p_ = to;
    size_ = s.size();
    return true;
  }
  const char *c_str() const noexcept { return p_; }
  std::size_t size() const noexcept { return size_; }

 private:
  char small_[64];
  char *big_ = nullptr;
  const char *p_ = "";
  std::size_t size_ = 0;
};

// Byte counts of the C API are int: a larger count is cut to INT_MAX.
inline int ClampCount(std::size_t n) noexcept {
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace detail
/** @endcond */

/**
 * @brief An owned, terminated text that the layer returns instead of a
 *        std::string.
 *
 * Its memory comes from `new (std::nothrow)`, so a call that runs out of it
 * reports its documented failure instead of ending the process.  Move-only;
 * read it as a std::string_view (it converts implicitly) or a C string, and
 * compare it with any string.
 */
class Text {
 public:
  /** @brief An empty text. */
  Text() noexcept = default;

  /**
   * @brief A copy of @p s.
   * @param[in] s The text to copy (NULs included).
   * @return The copy; std::nullopt when memory ran out.
   */
  static std::optional<Text> Copy(std::string_view s) noexcept {
    Text t;
    if (s.empty()) return t;
    t.p_ = new (std::nothrow) char[s.size() + 1];
    if (t.p_ == nullptr) return std::nullopt;
    std::memcpy(t.p_, s.data(), s.size());
    t.p_[s.size()] = '\0';
    t.size_ = s.size();
    return t;
  }

  /**
   * @brief Takes over @p o's text; @p o is left empty.
   * @param[in,out] o The text to move from.
   */
  Text(Text &&o) noexcept : p_(o.p_), size_(o.size_) {
    o.p_ = nullptr;
    o.size_ = 0;
  }
  /**
   * @brief Frees this text, then takes over @p o's; @p o is left empty.
   * @param[in,out] o The text to move from.
   * @return This text.
   */
  Text &operator=(Text &&o) noexcept {
    if (this != &o) {
      delete[] p_;
      p_ = o.p_;
      size_ = o.size_;
      o.p_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { delete[] p_; }

  /** @return The text, terminated; "" when empty (never NULL). */
  const char *c_str() const noexcept { return p_ != nullptr ? p_ : ""; }
  /** @return The number of characters. */
  std::size_t size() const noexcept { return size_; }
  /** @return Whether the text is empty. */
  bool empty() const noexcept { return size_ == 0; }
  /** @return A view of the text, valid while this Text lives unchanged. */
  std::string_view view() const noexcept { return std::string_view(c_str(), size_); }
  /** @return view(). */
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design

  /** @return Whether both texts are equal. */
  friend bool operator==(const Text &a, const Text &b) noexcept { return a.view() == b.view(); }
  /** @return Whether the texts are equal. */
  friend bool operator==(const Text &a, std::string_view b) noexcept { return a.view() == b; }
  /** @return Whether the texts are equal. */
  friend bool operator==(std::string_view a, const Text &b) noexcept { return a == b.view(); }
  /** @return Whether the texts differ. */
  friend bool operator!=(const Text &a, const Text &b) noexcept { return !(a == b); }
  /** @return Whether the texts differ. */
  friend bool operator!=(const Text &a, std::string_view b) noexcept { return !(a == b); }
  /** @return Whether the texts differ. */
  friend bool operator!=(std::string_view a, const Text &b) noexcept { return !(a == b); }

 private:
  char *p_ = nullptr;
  std::size_t size_ = 0;
};

/**
 * @brief A string argument for the C API, which wants NUL-terminated text.
 *
 * Takes a C string or a std::string as it is (no copy) and copies a
 * std::string_view to add the terminator (inside the object when short, so
 * that a lookup allocates nothing).  A string that holds a NUL would reach
 * the C side shorter than it was given: it is passed as NULL instead, which
 * the C calls refuse with -22 (-EINVAL); so is a long std::string_view whose
 * copy found no memory.  Meant as a parameter type only:
 * it may refer to the caller's string.
 */
class StringArg {
 public:
  /**
   * @brief A C string, used as it is.
   * @param[in] s The string, or NULL.
   */
  StringArg(const char *s) noexcept : p_(s), size_(kUnknown) {}  // NOLINT: implicit by design

  /**
   * @brief A std::string, used as it is.
   * @param[in] s The string; it must outlive this argument.
   */
  StringArg(const std::string &s) noexcept  // NOLINT: implicit by design
      : p_(s.find('\0') == std::string::npos ? s.c_str() : nullptr), size_(s.size()) {}

  /**
   * @brief A std::string_view, copied and terminated.
   * @param[in] s The text.
   */
  StringArg(std::string_view s) noexcept  // NOLINT: implicit by design
      : p_(copy_.Set(s) ? copy_.c_str() : nullptr), size_(s.size()) {}

  StringArg(const StringArg &) = delete;
  StringArg &operator=(const StringArg &) = delete;

  /**
   * @brief The terminated text for the C call.
   * @return The text, or NULL for a NULL C string or a string holding a NUL.
   */
  const char *c_str() const noexcept { return p_; }

  /**
   * @brief The text's length in characters.
   * @return The length; 0 when c_str() is NULL.
   */
  std::size_t size() const noexcept {
    if (p_ == nullptr) return 0;
    if (size_ == kUnknown) size_ = std::strlen(p_);
    return size_;
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  detail::CString copy_;
  const char *p_;
  mutable std::size_t size_;
};

}  // namespace qor

#endif  // QOR_HANDLE_HPP
