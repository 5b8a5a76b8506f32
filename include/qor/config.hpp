// SPDX-License-Identifier: MIT
#include "qor/cxx17.hpp"  // refuses C++ before C++17 with a clear #error
/**
 * @file qor/config.hpp
 * @brief C++ face of the configuration files: a document owner with
 *        optional lookups and a range over its entries.
 *
 * The file format and write-back are those of qor/config.h.  The C++ face
 * reads a document as C++ users expect:
 *  - Get() and the range see entries (not comments, not blank lines) with
 *    the blanks around their keys and values cut, and no line end: on the
 *    line "name = 1", Get("name") (or Get(" name ")) gives "1", and the range
 *    yields {"name", "1"}.  A line without '=' is a key with an empty value.
 *    Blanks are the C locale's white space (space, tab, CR, LF, VT, FF).
 *  - Set() and Remove() act on the entry Get() finds; Add() appends
 *    "key=value" as given.  The C calls keep their own meaning (there,
 *    blanks before a key count; see qor/config.h).
 *  - Nothing allocates except the Text a found value is copied into.
 * A document has no lock: one document must not be used by two threads at
 * the same time.  Get(), Set(), Remove() and the range use the document's
 * one iteration cursor (qor_config_iterator_str); the first three put it
 * back where it stood, so a lookup or change inside a walk leaves the walk
 * in place.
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

inline bool IsConfigBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without the blanks (and line ends) around it.
inline std::string_view TrimConfigBlanks(std::string_view s) noexcept {
  while (!s.empty() && IsConfigBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsConfigBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Steps the document's cursor without copying; false at the end.
inline bool ConfigSkip(qor_config *doc) noexcept { return ::qor_config_iterator_str(doc, nullptr, 0, nullptr, 0) == 1; }

// One entry copied out of the document, trimmed.  Positions, not pointers,
// mark the trimmed parts, so a copy is as good as its original.
class ConfigLine {
 public:
  // Steps the cursor and copies the entry out; false at the end.
  bool Next(qor_config *doc) noexcept {
    if (::qor_config_iterator_str(doc, key_, sizeof(key_), value_, sizeof(value_)) != 1) return false;
    Mark(key_, &keyAt_, &keyLen_);
    Mark(value_, &valueAt_, &valueLen_);
    return true;
  }
  std::string_view Key() const noexcept { return std::string_view(key_ + keyAt_, keyLen_); }
  std::string_view Value() const noexcept { return std::string_view(value_ + valueAt_, valueLen_); }
  // The key as the line holds it, blanks before it kept and the ones after
  // it cut: what the C calls match this very line by.  Ends this copy's key.
  const char *StoredKey() noexcept {
    key_[keyAt_ + keyLen_] = '\0';
    return key_;
  }

 private:
  static void Mark(const char *text, std::size_t *at, std::size_t *len) noexcept {
    const std::string_view whole(text);
    const std::string_view cut = TrimConfigBlanks(whole);
    *at = cut.empty() ? 0 : static_cast<std::size_t>(cut.data() - whole.data());
    *len = cut.size();
  }
  char key_[kConfigTextSize] = {};
  char value_[kConfigTextSize] = {};
  std::size_t keyAt_ = 0, keyLen_ = 0, valueAt_ = 0, valueLen_ = 0;
};

// Where the cursor stood, and the first entry whose trimmed key is `want`.
struct ConfigFound {
  std::size_t stood = 0;  // entries the walk in progress had passed
  std::size_t match = 0;  // 1-based position of the match; 0 for none
};

// The cursor may stand inside a walk: runs that out (counting what was left
// of it), then walks the whole document for the first entry whose key is
// `want`, copied to `*hit`.  The cursor is left at the start of a walk:
// StepConfigIn() puts it back.
inline ConfigFound FindConfigEntry(qor_config *doc, std::string_view want, ConfigLine *hit) noexcept {
  std::size_t left = 0;
  while (ConfigSkip(doc)) left++;
  ConfigFound f;
  std::size_t total = 0;
  bool more = true;
  while (f.match == 0 && (more = hit->Next(doc))) {
    total++;
    if (hit->Key() == want) f.match = total;
  }
  while (more && ConfigSkip(doc)) total++;  // (a step after the end would start again)
  f.stood = total - left;
  return f;
}

inline void StepConfigIn(qor_config *doc, std::size_t entries) noexcept {
  for (std::size_t i = 0; i < entries; i++) ConfigSkip(doc);
}

// The trimmed key of a C++ call; empty for a NULL, blank or NUL-holding one.
inline std::string_view ConfigKeyOf(const StringArg &key) noexcept {
  if (key.c_str() == nullptr) return std::string_view();
  return TrimConfigBlanks(std::string_view(key.c_str(), key.size()));
}

}  // namespace detail
/** @endcond */

/**
 * @brief One entry of a document, as a range over it yields it.
 *
 * Structured bindings give its two parts: `for (auto [key, value] : cfg)`.
 * Both views point into the iterator that yielded the entry: they are valid
 * until it steps on.
 */
struct ConfigEntry {
  /** The key, without the blanks around it. */
  std::string_view key;
  /** The value, without the blanks and line end around it; empty for a
   *  line without '='. */
  std::string_view value;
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
   * It holds the current entry's text itself (about 8 KiB) and allocates
   * nothing.  Iterators compare equal when both are at the end, or at the
   * same position of the same document.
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
    iterator() noexcept = default;

    /**
     * @brief A copy at the same position, with its own copy of the entry.
     * @param[in] o The iterator to copy.
     */
    iterator(const iterator &o) noexcept : doc_(o.doc_), pos_(o.pos_), line_(o.line_) { Point(); }

    /**
     * @brief Takes @p o's position and a copy of its entry.
     * @param[in] o The iterator to copy.
     * @return This iterator.
     */
    iterator &operator=(const iterator &o) noexcept {
      if (this != &o) {
        doc_ = o.doc_;
        pos_ = o.pos_;
        line_ = o.line_;
        Point();
      }
      return *this;
    }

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
    iterator &operator++() noexcept {
      Step();
      return *this;
    }

    /**
     * @brief Whether two iterators are both at the end, or at the same
     *        position of the same document.
     * @param[in] other The iterator to compare with.
     * @return true when equal.
     */
    bool operator==(const iterator &other) const noexcept { return doc_ == other.doc_ && pos_ == other.pos_; }

    /**
     * @brief Negation of operator==.
     * @param[in] other The iterator to compare with.
     * @return true when not equal.
     */
    bool operator!=(const iterator &other) const noexcept { return !(*this == other); }

   private:
    friend class Config;
    explicit iterator(qor_config *doc) noexcept : doc_(doc) { Step(); }

    void Step() noexcept {
      if (doc_ == nullptr || !line_.Next(doc_)) {
        doc_ = nullptr;  // the end; the next walk starts at the first entry
        pos_ = 0;
        entry_ = ConfigEntry();
        return;
      }
      pos_++;
      Point();
    }
    void Point() noexcept { entry_ = ConfigEntry{line_.Key(), line_.Value()}; }

    qor_config *doc_ = nullptr;
    std::size_t pos_ = 0;  // entries passed in this walk, the current one included
    detail::ConfigLine line_;
    ConfigEntry entry_;
  };

  /** Walking a const document steps its cursor all the same. */
  using const_iterator = iterator;

  /**
   * @brief Read a file into a new document (qor_config_open).
   * @param[in] path The file; close writes back to this same path.  A file
   *                 that cannot be read gives an empty document.
   * @return The owner; empty (with an ERROR line) when @p path is NULL,
   *         empty or too long, or memory ran out.
   */
  static Config Open(const char *path) noexcept { return Config(::qor_config_open(path, 0)); }

  /**
   * @brief The value of the first entry whose key, without the blanks around
   *        it, is @p key without the blanks around it.
   *
   * It walks the document (qor_config_iterator_str) and puts the
   * cursor back where it stood.
   * @param[in] key The key (a C string, std::string or std::string_view).
   * @return A copy of the value without the blanks and line end around it
   *         (empty for a line without '='); std::nullopt when no entry
   *         matches, the key is NULL, blank or holds a NUL, the owner is
   *         empty, or memory for the copy ran out.
   */
  std::optional<Text> Get(const StringArg &key) const noexcept {
    const std::string_view want = detail::ConfigKeyOf(key);
    if (!*this || want.empty()) return std::nullopt;
    detail::ConfigLine hit;
    const detail::ConfigFound f = detail::FindConfigEntry(get(), want, &hit);
    std::optional<Text> value;
    if (f.match != 0) value = Text::Copy(hit.Value());
    detail::StepConfigIn(get(), f.stood);
    return value;
  }

  /**
   * @brief Set the entry that Get(@p key) finds to "key=value" (the blanks
   *        before its key kept), or append "key=value" with @p key's blanks
   *        cut; mark the document changed (qor_config_update_str).
   * @param[in] key   The key.
   * @param[in] value The value, stored as given.
   * @retval 0 Done; Close() writes the file back.
   * @retval -22 (-EINVAL) Empty owner, a blank key, a NUL inside @p key or
   *             @p value, memory for a copy of a long new key ran out, or
   *             as qor_config_update_str.
   */
  int Set(const StringArg &key, const StringArg &value) noexcept {
    const std::string_view want = detail::ConfigKeyOf(key);
    if (!*this || want.empty() || !detail::ConfigArgOk(value)) return -EINVAL;
    detail::ConfigLine hit;
    const detail::ConfigFound f = detail::FindConfigEntry(get(), want, &hit);
    int r;
    if (f.match != 0) {
      const char *stored = hit.StoredKey();
      r = ::qor_config_update_str(get(), stored, static_cast<std::uint32_t>(std::strlen(stored) + 1), value.c_str(),
                                  detail::ConfigSize(value));
    } else {
      const StringArg trimmed(want);
      r = detail::ConfigArgOk(trimmed) ? ::qor_config_update_str(get(), trimmed.c_str(), detail::ConfigSize(trimmed),
                                                                  value.c_str(), detail::ConfigSize(value))
                                       : -EINVAL;
    }
    detail::StepConfigIn(get(), f.stood);  // a replaced line keeps its place, an appended one comes last
    return r;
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
   * @brief Remove the entry that Get(@p key) finds (qor_config_del_str);
   *        the document is not marked changed.
   *
   * A walk in progress goes on with the entry that followed where it stood.
   * @param[in] key The key.
   * @retval 0 Removed.
   * @retval -22 (-EINVAL) No entry matches, empty owner, a blank key or a NUL
   *             inside @p key.
   */
  int Remove(const StringArg &key) noexcept {
    const std::string_view want = detail::ConfigKeyOf(key);
    if (!*this || want.empty()) return -EINVAL;
    detail::ConfigLine hit;
    const detail::ConfigFound f = detail::FindConfigEntry(get(), want, &hit);
    int r = -EINVAL;
    std::size_t stood = f.stood;
    if (f.match != 0) {
      const char *stored = hit.StoredKey();
      r = ::qor_config_del_str(get(), stored, static_cast<std::uint32_t>(std::strlen(stored) + 1));
      if (r == 0 && f.match <= stood) stood--;  // one entry fewer before the walk's place
    }
    detail::StepConfigIn(get(), stood);
    return r;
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
  iterator begin() const noexcept {
    if (!*this) return iterator();
    while (detail::ConfigSkip(get())) {
    }
    return iterator(get());
  }

  /**
   * @brief The end of a walk.
   * @return The end iterator.
   */
  iterator end() const noexcept { return iterator(); }
};

}  // namespace qor

#endif  // QOR_CONFIG_HPP
