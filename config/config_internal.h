/* SPDX-License-Identifier: MIT */
// config/config_internal.h - the configuration document and its line model,
// private to the configuration module (and its white-box tests).
//
// A document is an ordered list of line records, one per line as read, each
// holding the line's raw text with its line end; key and value are views into
// that text.  Every line is kept, so the file can be written back in its own
// order and wording.  A document has no lock: one thread at a time.
#ifndef QOR_CONFIG_CONFIG_INTERNAL_H
#define QOR_CONFIG_CONFIG_INTERNAL_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/list.h"
#include "core/testpoint.h"
#include "qor/config.h"

namespace qor {

// Longest piece that one read takes from a file, and the name limit.
constexpr int kConfigPieceMax = 1023;
constexpr int kConfigNameMax = 1023;

struct qor_config_line {
  char *text;         // owned copy, never empty; no NUL inside
  int32_t text_len;
  char *key;          // always == text
  int32_t key_len;    // chars before the first '='; text_len when unsplit
  char *value;        // char after the first '=', or null when none follows
  int32_t value_len;  // includes the line end; 0 when value is null
  list_head link;     // place in qor_config::lines
  // 1 when reading cut this piece, kept whole at 1023 characters, from a
  // longer physical line and the next line record continues it: the
  // write-back adds no line feed here, so long lines come back whole (and
  // reading the file again cuts it at the same place).  Invariants: only a
  // 1023-character piece has it, and it is followed by the next piece of
  // its physical line.  Cleared when the line is re-parsed; updating a piece
  // clears it on the piece before; deleting a piece hands its state to the
  // piece before only if that one had it.
  int32_t continues;
};

}  // namespace qor

struct qor_config {
  char file_name[qor::kConfigNameMax + 1];  // all zero when the file was not read
  int32_t line_count;                      // == number of records on lines
  qor::list_head lines;                    // line records in file order
  // Iteration position: null before the first step, a line's link, or
  // &lines itself as the end marker after the last line.
  qor::list_head *cursor;
  FILE *file;        // only while open reads or close writes
  int32_t modified;  // set by a successful update; close writes only then
  // 0 when the whole file was read and may be written; otherwise the
  // negative errno that keeps close from writing back (the file could not
  // be opened, could be opened only for reading, or a read failed).
  int32_t load_error;
  // Where open found the file (when file_name is set): the directory's
  // identity and the entry's name in it, after a symbolic link at the name.
  // Close writes back only when the name leads to this same entry again,
  // whatever file it holds by then.
  uint64_t dir_dev;
  uint64_t dir_ino;
  char file_leaf[NAME_MAX + 1];
};

namespace qor {

inline qor_config_line *ConfigLineOf(list_head *link) {
  return QOR_LIST_ENTRY(link, qor_config_line, link);
}

// --- line model (config_line.cpp) ---------------------------------------
// Results are 0 or -EINVAL unless stated; every failure prints its message.

// Parses `text` into `line`; re-parses an existing line (its old text is
// freed only once the new copy is in place).  Clears `continues`.
int32_t qor_config_line_init(qor_config_line *line, const char *text);
qor_config_line *qor_config_line_alloc_and_init(const char *text);
// Frees *ref and its text and sets *ref to null.
int32_t qor_config_line_free(qor_config_line **ref);
int32_t qor_config_add_line(qor_config *config, const char *text);
// Unlinks and frees *ref (a line of config), setting *ref to null.  An
// iteration cursor standing on it steps back to its predecessor, so the next
// step yields the line that followed the deleted one.
int32_t qor_config_del_line(qor_config *config, qor_config_line **ref);
// 1 when `text` is an entry for iteration: not empty, not a '#' comment,
// not white space only.
int qor_config_key_is_valid(const char *text);
// 0 when the keys match: trailing white space of each is ignored (a key of
// white space only is compared whole), leading white space and case count,
// an empty key never matches.  Compares in place, whole keys of any length.
int qor_config_key_equals(const char *a, size_t a_len, const char *b, size_t b_len);
// First line (comments and bare lines included) whose key matches, or null.
qor_config_line *qor_config_search_line(qor_config *config, const char *key);

// --- document (config.cpp) ----------------------------------------------

// Test hooks, all null in normal use.  `sync` stands in for fsync(2) of the
// written file (is_dir 0) and of its directory after a rename (is_dir 1);
// `temp_created` sees a temporary file just after it was created, before
// anything else is done to it; `named_temp` set makes the write-back behave
// as on a file system without anonymous temporary files; `no_reserve` set,
// as on one that cannot reserve room for a file (no fallocate).
#if QOR_TEST_HOOKS_ON
struct ConfigHooks {
  int (*sync)(int fd, int is_dir);
  void (*temp_created)(int fd);
  int named_temp;
  int no_reserve;
};
// A declaration only: the definition (config.cpp) is a zero-filled
// aggregate, constant-initialised, which the check cannot see from here.
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern ConfigHooks gConfigHooks;
#endif

// The write-back's test points; both false in what ships.
inline bool ConfigForcesNamedTemp() {
#if QOR_TEST_HOOKS_ON
  return gConfigHooks.named_temp != 0;
#else
  return false;
#endif
}
inline bool ConfigForbidsReserve() {
#if QOR_TEST_HOOKS_ON
  return gConfigHooks.no_reserve != 0;
#else
  return false;
#endif
}

qor_config *qor_config_alloc_and_init(int32_t reserved);
int32_t qor_config_free(qor_config **ref);
// Replaces the first line with `key` by "key=value" in place, or appends it.
// A key holding a line feed or '=' or opening with '#' after blanks, or a
// value holding a line feed other than as its last character, is refused
// like a null argument (-EINVAL, with its message), the document unchanged.
int32_t qor_config_update_line(qor_config *config, const char *key, const char *value);
qor_config_line *qor_config_iterator(qor_config *config, char *key, uint32_t key_size, char *value,
                                     uint32_t value_size);
// Diagnostic dump of every line's key and value as bare text.
void qor_config_show(qor_config *config);

}  // namespace qor

#endif  // QOR_CONFIG_CONFIG_INTERNAL_H
