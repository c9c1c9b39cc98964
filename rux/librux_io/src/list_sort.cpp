// Stable bottom-up merge sort of a circular doubly linked list.
#include "rux_io/list.h"

namespace {

using Cmp = int (*)(rux_cd_list*, rux_cd_list*);

// Merges two null-terminated singly linked runs (through next); the older
// run a stays first unless b's element is strictly smaller.
rux_cd_list* Merge(rux_cd_list* a, rux_cd_list* b, Cmp cmp) {
  rux_cd_list head;
  rux_cd_list* tail = &head;
  while (a && b) {
    if (cmp(b, a) < 0) {
      tail->next = b;
      b = b->next;
    } else {
      tail->next = a;
      a = a->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

}  // namespace

extern "C" RUX_API void cd_list_sort(rux_cd_list* head, Cmp cmp) {
  if (head->next == head || head->next->next == head) return;
  rux_cd_list* bins[64] = {};
  int top = 0;
  head->prev->next = nullptr;
  rux_cd_list* e = head->next;
  while (e) {
    rux_cd_list* run = e;
    e = e->next;
    run->next = nullptr;
    int j = 0;
    for (; j < top && bins[j] != nullptr; ++j) {
      run = Merge(bins[j], run, cmp);
      bins[j] = nullptr;
    }
    if (j == top && top < 64) ++top;
    bins[j] = run;
  }
  rux_cd_list* out = nullptr;
  for (int j = 0; j < top; ++j)
    if (bins[j]) out = out ? Merge(bins[j], out, cmp) : bins[j];
  // Relink as a circular doubly linked list.
  rux_cd_list* prev = head;
  for (rux_cd_list* n = out; n; n = n->next) {
    n->prev = prev;
    prev->next = n;
    prev = n;
  }
  prev->next = head;
  head->prev = prev;
}
