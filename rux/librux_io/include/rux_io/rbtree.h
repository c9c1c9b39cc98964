/* Intrusive red-black tree. The caller descends from the root, links a new
 * node as a red leaf (rux_rb_link) and calls a fixup. Smaller keys go left.
 * No locking: the tree belongs to its caller. */
#ifndef RUX_IO_RBTREE_H
#define RUX_IO_RBTREE_H

#include "rux_io/base.h"

RUX_BEGIN_DECLS

/* Embedded in the caller's record. parent_colour holds the parent pointer
 * with the colour in bit 0 (1 black, 0 red); 0 means "not in a tree" (for
 * any node but a lone red root, which the fixup makes black). */
typedef struct rux_rb_node {
  uintptr_t parent_colour;
  struct rux_rb_node *right;
  struct rux_rb_node *left;
} rux_rb_node;

/* The root: NULL when empty. */
typedef rux_rb_node *rux_rb_root;

static inline rux_rb_node *rux_rb_parent(const rux_rb_node *n) {
  return (rux_rb_node *)(n->parent_colour & ~(uintptr_t)1);
}
/* Links node as a red leaf below parent at *link (the root or a child slot). */
static inline void rux_rb_link(rux_rb_node *node, rux_rb_node *parent, rux_rb_node **link) {
  node->parent_colour = (uintptr_t)parent;
  node->left = node->right = NULL;
  *link = node;
}

RUX_API void rb_insert_fixup(rux_rb_root *root, rux_rb_node *node);
/* augment is called for node and each ancestor, then for the nodes whose
 * subtrees a rotation changed (lower node first). */
RUX_API void rb_insert_fixup_augmented(rux_rb_root *root, rux_rb_node *node,
                                       void (*augment)(rux_rb_node *));
/* Unlinks node; a node not in a tree is an invariant failure. Afterwards the
 * node's parent field is 0. */
RUX_API void rb_delete(rux_rb_root *root, rux_rb_node *node);
RUX_API void rb_delete_augmented(rux_rb_root *root, rux_rb_node *node,
                                 void (*augment)(rux_rb_node *));
RUX_API rux_rb_node *rb_first(const rux_rb_root *root);
RUX_API rux_rb_node *rb_last(const rux_rb_root *root);
RUX_API rux_rb_node *rb_next(const rux_rb_node *node);
RUX_API rux_rb_node *rb_prev(const rux_rb_node *node);

RUX_END_DECLS

#endif
