/* Circular doubly linked lists with an embedded {next, prev} element. */
#ifndef RUX_IO_LIST_H
#define RUX_IO_LIST_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* A head points to itself when the list is empty. */
typedef struct rux_cd_list {
  struct rux_cd_list *next;
  struct rux_cd_list *prev;
} rux_cd_list;

static inline void rux_cd_list_init(rux_cd_list *head) { head->next = head->prev = head; }
static inline int rux_cd_list_empty(const rux_cd_list *head) { return head->next == head; }
static inline void rux_cd_list_add_tail(rux_cd_list *head, rux_cd_list *e) {
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}
static inline void rux_cd_list_del(rux_cd_list *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
}
/* Moves every element of from, in order, behind the element at (use the
 * head of the destination for its front, its last element for its tail);
 * from is left empty. */
static inline void rux_cd_list_splice_after(rux_cd_list *at, rux_cd_list *from) {
  if (rux_cd_list_empty(from)) return;
  rux_cd_list *first = from->next, *last = from->prev, *after = at->next;
  at->next = first;
  first->prev = at;
  last->next = after;
  after->prev = last;
  rux_cd_list_init(from);
}

/* Sorts the list in place in increasing order of cmp (negative: a before b);
 * stable. The caller owns the list. */
RUX_API void cd_list_sort(rux_cd_list *head, int (*cmp)(rux_cd_list *a, rux_cd_list *b));

#define rux_container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

RUX_END_DECLS

#endif
