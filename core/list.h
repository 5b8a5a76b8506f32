/* SPDX-License-Identifier: MIT */
// core/list.h - the intrusive circular doubly linked list shared by the
// registry and the configuration document.  An empty list is a head whose
// links point to itself.
#ifndef QOR_CORE_LIST_H
#define QOR_CORE_LIST_H

#include <stddef.h>
#include <stdint.h>

namespace qor {

struct list_head {
  list_head *next;
  list_head *prev;
};

inline void INIT_LIST_HEAD(list_head *h) {
  h->next = h;
  h->prev = h;
}
inline void list_add_between(list_head *n, list_head *prev, list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}
inline void list_add_tail(list_head *n, list_head *head) { list_add_between(n, head->prev, head); }
inline void list_del_between(list_head *prev, list_head *next) {
  next->prev = prev;
  prev->next = next;
}
inline void list_del_entry(list_head *e) { list_del_between(e->prev, e->next); }
inline void list_del_init(list_head *e) {
  list_del_entry(e);
  INIT_LIST_HEAD(e);
}
// Unlink and poison, so a stale use of the entry faults recognisably.
inline void list_del(list_head *e) {
  list_del_entry(e);
  e->next = reinterpret_cast<list_head *>(static_cast<uintptr_t>(0x00100100));
  e->prev = reinterpret_cast<list_head *>(static_cast<uintptr_t>(0x00200200));
}
inline bool list_empty(const list_head *h) { return h->next == h; }

}  // namespace qor

// The record of type `type` whose field `member` is at `ptr`.
// `type` names a type inside a template argument: it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QOR_LIST_ENTRY(ptr, type, member) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
// NOLINTEND(bugprone-macro-parentheses)

#endif  // QOR_CORE_LIST_H
