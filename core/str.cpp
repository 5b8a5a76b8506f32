// SPDX-License-Identifier: MIT
// core/str.cpp - the exported string helpers: bounded print, duplicate, trim.
//
// None keeps state; each touches only the memory it is given, so all three
// may run on any number of threads at once.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "core/alloc.h"
#include "core/log.h"
#include "qor/str.h"

extern "C" {

void printStrN(const char *s, int32_t n) {
  // A negative count never limits the output: the text runs to its
  // terminator.
  if (s == nullptr) return;
  size_t len = 0;
  while (s[len] != '\0' && (n < 0 || len < static_cast<size_t>(n))) len++;
  // One raw line for the whole text, so a handler gets it as one record;
  // the bytes on standard output are the same as one character at a time.
  // A text longer than a line holds (4094 characters) goes out in pieces.
  constexpr size_t kPiece = 4094;
  for (size_t at = 0; at < len; at += kPiece) {
    const size_t take = len - at < kPiece ? len - at : kPiece;
    QOR_LOG_RAW("%.*s", static_cast<int>(take), s + at);
  }
}

char *QorStrdup(const char *s) {
  if (s == nullptr || *s == '\0') return nullptr;
  size_t len = strlen(s);
  char *copy = static_cast<char *>(qor::Calloc(len + 1, 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, s, len + 1);
  return copy;
}

char *strim(char *s) {
  size_t len = strlen(s);
  char *start = s;
  char *end = s + len;  // one past the last character
  // Bytes are classified as unsigned so that 128..255 index the table right.
  while (start < end && isspace(static_cast<unsigned char>(*start))) start++;
  while (end > start && isspace(static_cast<unsigned char>(end[-1]))) end--;
  *end = '\0';
  return start;
}

}  // extern "C"
