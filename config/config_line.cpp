// SPDX-License-Identifier: MIT
// config/config_line.cpp - the configuration line model: parsing a line,
// appending and removing lines, the key tests and the search by key.
//
// A line is parsed once: one scan for '=' and one allocation; key and value
// are views into that one copy and are never copied again.  Keys are
// compared in place, so neither key length nor line count costs a copy.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "config/config_internal.h"
#include "core/alloc.h"
#include "core/log.h"

namespace qor {

namespace {

inline bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Length of `s` without its trailing white space; a key of white space only
// keeps its whole length (it is compared as it stands).
size_t KeyLenTrimmed(const char *s, size_t n) {
  size_t e = n;
  while (e > 0 && IsSpace(s[e - 1])) e--;
  return e == 0 ? n : e;
}

}  // namespace

int32_t qor_config_line_init(qor_config_line *line, const char *text) {
  if (line == nullptr || text == nullptr || text[0] == '\0') {
    QOR_LOG_ERROR("%s INVALID Parameters.\n", __func__);
    return -EINVAL;
  }
  size_t len = strlen(text);
  char *copy = static_cast<char *>(qor::Calloc(len + 1, 1));
  if (copy == nullptr) {
    QOR_LOG_ERROR("%s NO MEM alloc line \n", __func__);
    return -EINVAL;
  }
  memcpy(copy, text, len + 1);
  free(line->text);  // re-parse: the old text goes only now that the new one is in place
  line->text = copy;
  line->text_len = static_cast<int32_t>(len);
  line->key = copy;
  line->key_len = static_cast<int32_t>(len);
  line->value = nullptr;
  line->value_len = 0;
  line->continues = 0;
  if (copy[0] != '#') {
    const char *eq = static_cast<const char *>(memchr(copy, '=', len));
    if (eq != nullptr) {
      line->key_len = static_cast<int32_t>(eq - copy);
      int32_t value_len = line->text_len - line->key_len - 1;
      if (value_len > 0) {
        line->value = copy + line->key_len + 1;
        line->value_len = value_len;
      }
    }
  }
  return 0;
}

qor_config_line *qor_config_line_alloc_and_init(const char *text) {
  qor_config_line *line = static_cast<qor_config_line *>(qor::Calloc(1, sizeof(qor_config_line)));
  if (line == nullptr) {
    QOR_LOG_ERROR("%s NO MEM alloc line \n", __func__);
    return nullptr;
  }
  if (qor_config_line_init(line, text) < 0) {
    QOR_LOG_ERROR("%s line can't init!\n", __func__);
    qor_config_line_free(&line);
    return nullptr;
  }
  return line;
}

int32_t qor_config_line_free(qor_config_line **ref) {
  if (ref == nullptr || *ref == nullptr) {
    QOR_LOG_ERROR("%s INVALID Parameters.\n", __func__);
    return -EINVAL;
  }
  qor_config_line *line = *ref;
  *ref = nullptr;
  free(line->text);
  free(line);
  return 0;
}

int32_t qor_config_add_line(qor_config *config, const char *text) {
  if (config == nullptr) {
    QOR_LOG_ERROR("%s config \n", __func__);
    return -EINVAL;
  }
  qor_config_line *line = qor_config_line_alloc_and_init(text);
  if (line == nullptr) {
    QOR_LOG_ERROR("%s line \n", __func__);
    return -EINVAL;
  }
  list_add_tail(&line->link, &config->lines);
  config->line_count++;
  return 0;
}

int32_t qor_config_del_line(qor_config *config, qor_config_line **ref) {
  if (config == nullptr) {
    QOR_LOG_ERROR("%s config \n", __func__);
    return -EINVAL;
  }
  if (ref == nullptr || *ref == nullptr) return qor_config_line_free(ref);  // prints, -EINVAL
  qor_config_line *line = *ref;
  // Step a cursor standing here back one place: the next step then lands on
  // the line that followed (from the head, the first line is the follower).
  if (config->cursor == &line->link) config->cursor = line->link.prev;
  // A piece before this one of the same physical line now ends it where
  // this one did.  A line that did not continue into this one never takes
  // its mark: it would be glued onto whatever follows at write-back.
  if (line->link.prev != &config->lines) {
    qor_config_line *prev = ConfigLineOf(line->link.prev);
    if (prev->continues != 0) prev->continues = line->continues;
  }
  list_del(&line->link);
  config->line_count--;
  return qor_config_line_free(ref);
}

int qor_config_key_is_valid(const char *text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '#') return 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (!IsSpace(*p)) return 1;
  }
  return 0;
}

namespace {

// The comparison proper, with B already trimmed (`lb` > 0), so a search
// trims its key once rather than once per line.
inline int KeyEqualsTrimmed(const char *a, size_t a_len, const char *b, size_t lb) {
  // Cheap rejects first: trimming never lengthens A, and equal keys share
  // their first character.
  if (a == nullptr || a_len < lb || a[0] != b[0]) return 1;
  if (KeyLenTrimmed(a, a_len) != lb) return 1;
  return memcmp(b, a, lb);
}

}  // namespace

int qor_config_key_equals(const char *a, size_t a_len, const char *b, size_t b_len) {
  if (b == nullptr || b_len == 0) return 1;
  return KeyEqualsTrimmed(a, a_len, b, KeyLenTrimmed(b, b_len));
}

qor_config_line *qor_config_search_line(qor_config *config, const char *key) {
  if (config == nullptr || key == nullptr || key[0] == '\0') {
    QOR_LOG_ERROR("%s config line!\n", __func__);
    return nullptr;
  }
  size_t key_len = KeyLenTrimmed(key, strlen(key));
  for (list_head *p = config->lines.next; p != &config->lines; p = p->next) {
    qor_config_line *line = ConfigLineOf(p);
    if (KeyEqualsTrimmed(line->key, static_cast<size_t>(line->key_len), key, key_len) == 0) return line;
  }
  return nullptr;
}

}  // namespace qor
