// Red-black tree with the colour in bit 0 of the parent field.
#include "rux_io/err.h"
#include "rux_io/rbtree.h"

namespace {

using Aug = void (*)(rux_rb_node*);

// Keeps a binary tree balanced when nodes are linked in or taken out, and walks it in order. The
// code holds no keys and never compares nodes, so finding the place for a new node is left to the
// caller. Insertion and deletion both restore the colour rules through the same rotation, which
// also refreshes optional per-subtree data through a callback. Parent pointer and colour share one
// word, so node addresses must have bit 0 clear.
constexpr uintptr_t kBlack = 1;

bool IsRed(const rux_rb_node* n) { return n != nullptr && !(n->parent_colour & kBlack); }
// Missing children count as black, so the fix-ups can test them without a null check.
bool IsBlack(const rux_rb_node* n) { return n == nullptr || (n->parent_colour & kBlack); }
rux_rb_node* Parent(const rux_rb_node* n) { return rux_rb_parent(n); }
void SetParent(rux_rb_node* n, rux_rb_node* p) {
  n->parent_colour = (n->parent_colour & kBlack) | reinterpret_cast<uintptr_t>(p);
}
void SetBlack(rux_rb_node* n) { n->parent_colour |= kBlack; }
void SetRed(rux_rb_node* n) { n->parent_colour &= ~kBlack; }
void CopyColour(rux_rb_node* to, const rux_rb_node* from) {
  to->parent_colour = (to->parent_colour & ~kBlack) | (from->parent_colour & kBlack);
}

// Changes only the downward link; the caller sets the parent field of repl, which may be null.
void ReplaceChild(rux_rb_root* root, rux_rb_node* parent, rux_rb_node* old, rux_rb_node* repl) {
  if (parent == nullptr) *root = repl;
  else if (parent->left == old) parent->left = repl;
  else parent->right = repl;
}

// A child link; the fix-ups below are written once for the left side and
// used for both through Other().
using Side = rux_rb_node* rux_rb_node::*;
constexpr Side kLeft = &rux_rb_node::left;
constexpr Side kRight = &rux_rb_node::right;
Side Other(Side s) { return s == kLeft ? kRight : kLeft; }

// Rotates x down to its `side`: its child on the other side takes its place.
// Augment is called for the lower node (old top) then the new top.
void Rotate(rux_rb_root* root, rux_rb_node* x, Side side, Aug aug) {
  const Side other = Other(side);
  rux_rb_node* y = x->*other;
  rux_rb_node* p = Parent(x);
  x->*other = y->*side;
  if (y->*side) SetParent(y->*side, x);
  y->*side = x;
  SetParent(y, p);
  ReplaceChild(root, p, x, y);
  SetParent(x, y);
  // x is now below y, so its data must be ready first. Ancestors still cover the same set of
  // nodes.
  if (aug) {
    aug(x);
    aug(y);
  }
}

void InsertFixup(rux_rb_root* root, rux_rb_node* n, Aug aug) {
  rux_rb_node* p;
  while ((p = Parent(n)) != nullptr && IsRed(p)) {
    // Not null: the root is black, so a red p has a parent.
    rux_rb_node* g = Parent(p);
    const Side near = p == g->left ? kLeft : kRight;
    const Side far = Other(near);
    rux_rb_node* u = g->*far;
    if (IsRed(u)) {
      SetBlack(p);
      SetBlack(u);
      SetRed(g);
      n = g;
      continue;
    }
    // An inner grandchild is first turned outward. With g=3, p=1, n=2, rotating p gives 3-2-1 in a
    // line; rotating g then puts 2 above 1 and 3.
    if (n == p->*far) {
      Rotate(root, p, near, aug);
      n = p;
      p = Parent(n);
    }
    SetBlack(p);
    SetRed(g);
    Rotate(root, g, far, aug);
  }
  SetBlack(*root);
}

void AugmentUp(rux_rb_node* n, Aug aug) {
  for (; n != nullptr; n = Parent(n)) aug(n);
}

// Rebalances after removing a black node; x (maybe null) took its place
// below parent.
void DeleteFixup(rux_rb_root* root, rux_rb_node* x, rux_rb_node* parent, Aug aug) {
  while (x != *root && IsBlack(x)) {
    const Side near = x == parent->left ? kLeft : kRight;
    const Side far = Other(near);
    rux_rb_node* w = parent->*far;
    if (IsRed(w)) {
      SetBlack(w);
      SetRed(parent);
      Rotate(root, parent, near, aug);
      w = parent->*far;
    }
    // w is not null: the side that lost a black node still needs an equal black count opposite.
    if (IsBlack(w->left) && IsBlack(w->right)) {
      SetRed(w);
      // Both sides are now one black short, so the shortage moves up; a red parent ends the loop
      // and is blackened below.
      x = parent;
      parent = Parent(x);
    } else {
      if (IsBlack(w->*far)) {
        SetBlack(w->*near);
        SetRed(w);
        Rotate(root, w, far, aug);
        w = parent->*far;
      }
      CopyColour(w, parent);
      SetBlack(parent);
      SetBlack(w->*far);
      Rotate(root, parent, near, aug);
      x = *root;
      break;
    }
  }
  if (x != nullptr) SetBlack(x);
}

void Delete(rux_rb_root* root, rux_rb_node* z, Aug aug) {
  // A linked node is never 0 here: the root carries the black bit and others have a parent.
  RUX_BUG_ON(z->parent_colour == 0);
  rux_rb_node* x;
  rux_rb_node* xparent;
  bool removed_black;
  rux_rb_node* lowest;  // lowest node whose subtree changed
  if (z->left == nullptr || z->right == nullptr) {
    x = z->left ? z->left : z->right;
    xparent = Parent(z);
    removed_black = IsBlack(z);
    if (x) SetParent(x, xparent);
    ReplaceChild(root, xparent, z, x);
    lowest = xparent;
  } else {
    // The in-order successor y takes z's place.
    rux_rb_node* y = z->right;
    while (y->left) y = y->left;
    // Read before y takes over z's colour, since the colour that vanishes is the one at y's old
    // place.
    removed_black = IsBlack(y);
    x = y->right;
    if (Parent(y) == z) {
      xparent = y;
    } else {
      xparent = Parent(y);
      xparent->left = x;
      if (x) SetParent(x, xparent);
      y->right = z->right;
      SetParent(z->right, y);
    }
    y->left = z->left;
    SetParent(z->left, y);
    rux_rb_node* zp = Parent(z);
    ReplaceChild(root, zp, z, y);
    // Copies parent and colour together.
    y->parent_colour = z->parent_colour;
    lowest = xparent;
  }
  // Must precede the fix-up, whose rotations recompute just two nodes and rely on correct data
  // below them.
  if (aug) AugmentUp(lowest, aug);
  if (removed_black) DeleteFixup(root, x, xparent, aug);
  z->parent_colour = 0;
  z->left = z->right = nullptr;
}

}  // namespace

extern "C" {

// The node must already be linked as a red leaf with its parent set.
RUX_API void rb_insert_fixup(rux_rb_root* root, rux_rb_node* node) { InsertFixup(root, node, nullptr); }

RUX_API void rb_insert_fixup_augmented(rux_rb_root* root, rux_rb_node* node, Aug augment) {
  AugmentUp(node, augment);
  InsertFixup(root, node, augment);
}

RUX_API void rb_delete(rux_rb_root* root, rux_rb_node* node) { Delete(root, node, nullptr); }

RUX_API void rb_delete_augmented(rux_rb_root* root, rux_rb_node* node, Aug augment) {
  Delete(root, node, augment);
}

RUX_API rux_rb_node* rb_first(const rux_rb_root* root) {
  rux_rb_node* n = *root;
  if (n) while (n->left) n = n->left;
  return n;
}

RUX_API rux_rb_node* rb_last(const rux_rb_root* root) {
  rux_rb_node* n = *root;
  if (n) while (n->right) n = n->right;
  return n;
}

RUX_API rux_rb_node* rb_next(const rux_rb_node* n) {
  if (n->right) {
    n = n->right;
    while (n->left) n = n->left;
    return const_cast<rux_rb_node*>(n);
  }
  // Climbs until it leaves a left subtree; from the last node this ends at null.
  rux_rb_node* p;
  while ((p = Parent(n)) != nullptr && n == p->right) n = p;
  return p;
}

RUX_API rux_rb_node* rb_prev(const rux_rb_node* n) {
  if (n->left) {
    n = n->left;
    while (n->right) n = n->right;
    return const_cast<rux_rb_node*>(n);
  }
  rux_rb_node* p;
  while ((p = Parent(n)) != nullptr && n == p->left) n = p;
  return p;
}

}  // extern "C"
