// Red-black tree with the colour in bit 0 of the parent field.
#include "rux_io/err.h"
#include "rux_io/rbtree.h"

namespace {

using Aug = void (*)(rux_rb_node*);

constexpr uintptr_t kBlack = 1;

bool IsRed(const rux_rb_node* n) { return n != nullptr && !(n->parent_colour & kBlack); }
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

void ReplaceChild(rux_rb_root* root, rux_rb_node* parent, rux_rb_node* old, rux_rb_node* repl) {
  if (parent == nullptr) *root = repl;
  else if (parent->left == old) parent->left = repl;
  else parent->right = repl;
}

// Rotations; augment is called for the lower node (old top) then the new top.
void RotateLeft(rux_rb_root* root, rux_rb_node* x, Aug aug) {
  rux_rb_node* y = x->right;
  rux_rb_node* p = Parent(x);
  x->right = y->left;
  if (y->left) SetParent(y->left, x);
  y->left = x;
  SetParent(y, p);
  ReplaceChild(root, p, x, y);
  SetParent(x, y);
  if (aug) {
    aug(x);
    aug(y);
  }
}

void RotateRight(rux_rb_root* root, rux_rb_node* x, Aug aug) {
  rux_rb_node* y = x->left;
  rux_rb_node* p = Parent(x);
  x->left = y->right;
  if (y->right) SetParent(y->right, x);
  y->right = x;
  SetParent(y, p);
  ReplaceChild(root, p, x, y);
  SetParent(x, y);
  if (aug) {
    aug(x);
    aug(y);
  }
}

void InsertFixup(rux_rb_root* root, rux_rb_node* n, Aug aug) {
  rux_rb_node* p;
  while ((p = Parent(n)) != nullptr && IsRed(p)) {
    rux_rb_node* g = Parent(p);
    if (p == g->left) {
      rux_rb_node* u = g->right;
      if (IsRed(u)) {
        SetBlack(p);
        SetBlack(u);
        SetRed(g);
        n = g;
        continue;
      }
      if (n == p->right) {
        RotateLeft(root, p, aug);
        n = p;
        p = Parent(n);
      }
      SetBlack(p);
      SetRed(g);
      RotateRight(root, g, aug);
    } else {
      rux_rb_node* u = g->left;
      if (IsRed(u)) {
        SetBlack(p);
        SetBlack(u);
        SetRed(g);
        n = g;
        continue;
      }
      if (n == p->left) {
        RotateRight(root, p, aug);
        n = p;
        p = Parent(n);
      }
      SetBlack(p);
      SetRed(g);
      RotateLeft(root, g, aug);
    }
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
    if (x == parent->left) {
      rux_rb_node* w = parent->right;
      if (IsRed(w)) {
        SetBlack(w);
        SetRed(parent);
        RotateLeft(root, parent, aug);
        w = parent->right;
      }
      if (IsBlack(w->left) && IsBlack(w->right)) {
        SetRed(w);
        x = parent;
        parent = Parent(x);
      } else {
        if (IsBlack(w->right)) {
          SetBlack(w->left);
          SetRed(w);
          RotateRight(root, w, aug);
          w = parent->right;
        }
        CopyColour(w, parent);
        SetBlack(parent);
        SetBlack(w->right);
        RotateLeft(root, parent, aug);
        x = *root;
        break;
      }
    } else {
      rux_rb_node* w = parent->left;
      if (IsRed(w)) {
        SetBlack(w);
        SetRed(parent);
        RotateRight(root, parent, aug);
        w = parent->left;
      }
      if (IsBlack(w->left) && IsBlack(w->right)) {
        SetRed(w);
        x = parent;
        parent = Parent(x);
      } else {
        if (IsBlack(w->left)) {
          SetBlack(w->right);
          SetRed(w);
          RotateLeft(root, w, aug);
          w = parent->left;
        }
        CopyColour(w, parent);
        SetBlack(parent);
        SetBlack(w->left);
        RotateRight(root, parent, aug);
        x = *root;
        break;
      }
    }
  }
  if (x != nullptr) SetBlack(x);
}

void Delete(rux_rb_root* root, rux_rb_node* z, Aug aug) {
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
    y->parent_colour = z->parent_colour;
    lowest = xparent;
  }
  if (aug) AugmentUp(lowest, aug);
  if (removed_black) DeleteFixup(root, x, xparent, aug);
  z->parent_colour = 0;
  z->left = z->right = nullptr;
}

}  // namespace

extern "C" {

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
