// One-shot timers in a red-black tree ordered by expiry. A timer armed
// later goes before timers with the same expiry, so it fires first.
#include "log_internal.h"
#include "rux_io/err.h"
#include "rux_io/log.h"
#include "rux_io/timer.h"
#include "timer_internal.h"

namespace {

constexpr uintptr_t kMarkA = 0x112233;
constexpr uintptr_t kMarkB = 0x445566;

rux_timer* TimerOf(rux_rb_node* n) { return rux_container_of(n, rux_timer, link.node); }
rux_timer* TimerOfList(rux_cd_list* l) { return rux_container_of(l, rux_timer, link.list); }

int64_t NowMs() { return static_cast<int64_t>(get_abs_time_us() / 1000); }

void Insert(rux_timer* t) {
  rux_rb_node** link = &t->tree->root;
  rux_rb_node* parent = nullptr;
  while (*link != nullptr) {
    parent = *link;
    link = TimerOf(parent)->expires < t->expires ? &parent->right : &parent->left;
  }
  rux_rb_link(&t->link.node, parent, link);
  rb_insert_fixup(&t->tree->root, &t->link.node);
}

}  // namespace

extern "C" {

RUX_API void init_timers(rux_timer_tree* tree) { tree->root = nullptr; }

RUX_API void init_timer(rux_timer_tree* tree, rux_timer* t, void (*fn)(void*), void* arg) {
  rux_cd_list_init(&t->link.list);
  t->expires = 0;
  t->tree = tree;
  t->fn = fn;
  t->arg = arg;
}

RUX_API int timer_pending(const rux_timer* t) { return t->expires != 0; }

RUX_API int mod_timer(rux_timer* t, int64_t delay_ms) {
  int64_t now = NowMs();
  int was = 0;
  if (t->expires != 0) {
    rb_delete(&t->tree->root, &t->link.node);
    was = 1;
  } else {
    rux_cd_list_del(&t->link.list);
    t->link.node.parent_colour = kMarkA;
    t->link.node.right = reinterpret_cast<rux_rb_node*>(kMarkB);
  }
  // A delay past the clock's range saturates: "practically never" stays never.
  t->expires = delay_ms <= 0 ? now : delay_ms > INT64_MAX - now ? INT64_MAX : now + delay_ms;
  // An expiry of 0 would read as "not armed".
  if (t->expires == 0) t->expires = 1;
  Insert(t);
  return was;
}

RUX_API int del_timer_sync(rux_timer* t) {
  if (t->expires != 0) {
    rb_delete(&t->tree->root, &t->link.node);
    t->expires = 0;
    rux_cd_list_init(&t->link.list);
    return 1;
  }
  // Collected by check_timers and not yet run: take it off the expired
  // list so that it does not fire.
  if (t->link.list.next != &t->link.list) rux_cd_list_del(&t->link.list);
  return 0;
}

RUX_API int check_timers(rux_timer_tree* tree) {
  int64_t now = NowMs();
  rux_cd_list expired;
  rux_cd_list_init(&expired);
  for (rux_rb_node* n = rb_first(&tree->root); n != nullptr; n = rb_first(&tree->root)) {
    rux_timer* t = TimerOf(n);
    RUX_BUG_ON(t->tree != tree);
    if (now < t->expires) break;
    rb_delete(&tree->root, n);
    t->expires = 0;
    rux_cd_list_add_tail(&expired, &t->link.list);
  }
  while (!rux_cd_list_empty(&expired)) {
    rux_timer* t = TimerOfList(expired.next);
    rux_cd_list_del(&t->link.list);
    ++*rux_log_indent();
    t->fn(t->arg);
    --*rux_log_indent();
  }
  rux_rb_node* first = rb_first(&tree->root);
  if (first == nullptr) return -1;
  int64_t left = TimerOf(first)->expires - now;
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // extern "C"

// Takes every timer off the tree, in order (a loop that cannot start).
void ruxi_abort_timers(rux_timer_tree* tree) {
  for (rux_rb_node* n = rb_first(&tree->root); n != nullptr; n = rb_first(&tree->root)) {
    rux_timer* t = TimerOf(n);
    RUX_BUG_ON(t->tree != tree);
    rb_delete(&tree->root, n);
    t->expires = 0;
    rux_cd_list_init(&t->link.list);
  }
}
