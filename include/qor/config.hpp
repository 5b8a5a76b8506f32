#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/config.hpp
 * @brief C++ face of the configuration files: a document owner with
 *        optional lookups and a range over its entries.
 *
 * The file format, key matching and write-back are those of qor/config.h.
 * Keys are given as they stand in the file before the '=' (blanks included:
 * "name " for the line "name = 1"), because the C lookup compares that
 * length.  A document has no lock: one document must not be used by two
 * threads at the same time.
 */
#ifndef QOR_CONFIG_HPP
#define QOR_CONFIG_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "qor/config.h"
#include "qor/handle.hpp"

namespace qor {

/** @cond QOR_DETAIL */
namespace detail {

struct ConfigTraits {
  using Handle = qor_config;
  static int Destroy(qor_config *c) noexcept { return ::qor_config_close(&c); }
};

// Room for the longest key or value a line can hold: a line appended by
// qor_config_add_str has at most 4095 characters.
inline constexpr std::size_t kConfigTextSize = 4096;

// The C calls want each string with the size of its buffer: refused are
// NULL (also a string holding a NUL) and what a 32-bit size cannot carry.
inline bool ConfigArgOk(const StringArg &s) noexcept { return s.c_str() != nullptr && s.size() < UINT32_MAX; }
inline std::uint32_t ConfigSize(const StringArg &s) noexcept { return static_cast<std::uint32_t>(s.size() + 1); }

// Most values are short: a lookup tries this much on the stack first.
inline constexpr std::size_t kConfigSmallValue = 256;

// Cuts the line end that keys of lines without '=' and all values keep.
inline void CutLineEnd(std::string *s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}

}  // namespace detail
/** @endcond */

/**
 * @brief One entry of a document, as a range over it yields it.
 *
 * Structured bindings give its two parts: `for (auto [key, value] : cfg)`.
 */
struct ConfigEntry {
  /** The key as stored (blanks before the '=' kept), without a line end. */
  std::string key;
  /** The value as stored, without its line end; empty for a line without
   *  '='. */
  std::string value;
};

/**
 * @brief Owner of a configuration document.
 *
 * The destructor (or Close()) calls qor_config_close: the file is written
 * back when Set() changed the document, then the document is freed.  Call
 * Close() to learn whether the write-back succeeded.
 */
class Config : public UniqueHandle<detail::ConfigTraits> {
 public:
  /** @brief An empty owner. */
  Config() noexcept = default;

  /**
   * @brief Take over the creation reference of @p adopt.
   * @param[in] adopt A handle from qor_config_open, or NULL.
   */
  explicit Config(qor_config *adopt) noexcept : UniqueHandle(adopt) {}

  /**
   * @brief Input iterator over the entries (comments and blank lines are
   *        skipped), in file order.
   *
   * It steps the document's one iteration cursor (qor_config_iterator_str),
   * so one walk at a time: two iterators of one document advance each other.
   */
  class iterator {
   public:
    /** Single pass. */
    using iterator_category = std::input_iterator_tag;
    /** An entry. */
    using value_type = ConfigEntry;
    /** Unused distance type. */
    using difference_type = std::ptrdiff_t;
    /** Pointer to the current entry. */
    using pointer = const ConfigEntry *;
    /** The current entry. */
    using reference = const ConfigEntry &;

    /** @brief The end iterator. */
    iterator() = default;

    /**
     * @brief The current entry.
     * @return It; valid until the next step.
     */
    reference operator*() const noexcept { return entry_; }

    /**
     * @brief Member access to the current entry.
     * @return Its address.
     */
    pointer operator->() const noexcept { return &entry_; }

    /**
     * @brief Step to the next entry (the end after the last one).
     * @return This iterator.
     */
    iterator &operator++() {
      Step();
      return *this;
    }

    /**
     * @brief Whether two iterators are both at the end, or both walking
     *        the same document.
     * @param[in] other The iterator to compare with.
     * @return true when equal.
     */
    bool operator==(const iterator &other) const noexcept { return doc_ == other.doc_; }

    /**
     * @brief Negation of operator==.
     * @param[in] other The iterator to compare with.
     * @return true when not equal.
     */
    bool operator!=(const iterator &other) const noexcept { return doc_ != other.doc_; }

   private:
    friend class Config;
    explicit iterator(qor_config *doc) : doc_(doc) { Step(); }

    void Step() {
      char key[detail::kConfigTextSize];
      char value[detail::kConfigTextSize];
      if (doc_ == nullptr || ::qor_config_iterator_str(doc_, key, sizeof(key), value, sizeof(value)) != 1) {
        doc_ = nullptr;  // the end; the next walk starts at the first entry
        return;
      }
      entry_.key.assign(key);
      entry_.value.assign(value);
      detail::CutLineEnd(&entry_.key);
      detail::CutLineEnd(&entry_.value);
    }

    qor_config *doc_ = nullptr;
    ConfigEntry entry_;
  };

  /**
   * @brief Read a file into a new document (qor_config_open).
   * @param[in] path The file; close writes back to this same path.  A file
   *                 that cannot be read gives an empty document.
   * @return The owner; empty (with an ERROR line) when @p path is NULL,
   *         empty or too long, or memory ran out.
   */
  static Config Open(const char *path) noexcept { return Config(::qor_config_open(path, 0)); }

  /**
   * @brief The value of the first line whose key matches @p key
   *        (qor_config_search_str).
   * @param[in] key The key as it stands in the file before the '=' (a C
   *                string, std::string or std::string_view).
   * @return The value without its line end; std::nullopt when no line
   *         matches, the stored key's length differs from @p key's, the key
   *         is NULL, empty or holds a NUL, or the owner is empty.
   */
  std::optional<std::string> Get(const StringArg &key) const {
    if (!*this || !detail::ConfigArgOk(key) || key.size() == 0) return std::nullopt;
    const auto keyLength = static_cast<std::uint32_t>(key.size());
    char small[detail::kConfigSmallValue] = {};
    if (::qor_config_search_str(get(), key.c_str(), keyLength, small, sizeof(small)) < 0) return std::nullopt;
    const std::size_t n = std::strlen(small);
    if (n + 1 < sizeof(small)) return std::string(small, n);
    // It filled the small buffer, so it may have been cut: again, in full.
    std::string value(detail::kConfigTextSize, '\0');
    if (::qor_config_search_str(get(), key.c_str(), keyLength, &value[0], static_cast<std::uint32_t>(value.size())) <
        0) {
      return std::nullopt;
    }
    value.resize(std::strlen(value.c_str()));
    return value;
  }

  /**
   * @brief Set the first line whose key matches to "key=value", or append
   *        that line, and mark the document changed (qor_config_update_str).
   * @param[in] key   The key.
   * @param[in] value The value.
   * @retval 0 Done; Close() writes the file back.
   * @retval -22 (-EINVAL) Empty owner, a NUL inside @p key or @p value, or
   *             as qor_config_update_str.
   */
  int Set(const StringArg &key, const StringArg &value) {
    if (!*this || !detail::ConfigArgOk(key) || !detail::ConfigArgOk(value)) return -EINVAL;
    return ::qor_config_update_str(get(), key.c_str(), detail::ConfigSize(key), value.c_str(),
                                   detail::ConfigSize(value));
  }

  /**
   * @brief Append the line "key=value", even when the key exists
   *        (qor_config_add_str); the document is not marked changed.
   * @param[in] key   The key.
   * @param[in] value The value.
   * @retval 0 Appended.
   * @retval -22 (-EINVAL) Empty owner, a NUL inside @p key or @p value, or
   *             as qor_config_add_str.
   */
  int Add(const StringArg &key, const StringArg &value) {
    if (!*this || !detail::ConfigArgOk(key) || !detail::ConfigArgOk(value)) return -EINVAL;
    return ::qor_config_add_str(get(), key.c_str(), detail::ConfigSize(key), value.c_str(), detail::ConfigSize(value));
  }

  /**
   * @brief Remove the first line whose key matches (qor_config_del_str);
   *        the document is not marked changed.
   * @param[in] key The key.
   * @retval 0 Removed.
   * @retval -22 (-EINVAL) No line matches, empty owner, a NUL inside @p key,
   *             or as qor_config_del_str.
   */
  int Remove(const StringArg &key) {
    if (!*this || !detail::ConfigArgOk(key)) return -EINVAL;
    return ::qor_config_del_str(get(), key.c_str(), detail::ConfigSize(key));
  }

  /**
   * @brief Write the document back if Set() changed it, and free it
   *        (qor_config_close); the owner is then empty.
   * @retval 0 Freed; written back or nothing to write.
   * @retval -errno Changed but could not be saved (see qor_config_close); the
   *         document is freed all the same.
   * @retval -22 (-EINVAL) The owner was empty.
   */
  int Close() noexcept { return *this ? reset() : -EINVAL; }

  /**
   * @brief Start a walk over the entries.
   *
   * A walk left unfinished (a loop that broke out) is run to its end first,
   * so every walk starts at the first entry.
   * @return An iterator on the first entry, or the end.
   */
  iterator begin() {
    if (!*this) return iterator();
    while (::qor_config_iterator_str(get(), nullptr, 0, nullptr, 0) == 1) {
    }
    return iterator(get());
  }

  /**
   * @brief The end of a walk.
   * @return The end iterator.
   */
  iterator end() noexcept { return iterator(); }
};

}  // namespace qor

#endif  // QOR_CONFIG_HPP
