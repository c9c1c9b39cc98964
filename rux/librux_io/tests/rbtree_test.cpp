// The tree against std::multiset, with its invariants checked after every
// change, also with an augmented subtree count.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "rux_io.h"

namespace {

// The node is embedded and the tree links it in place, so an Item must stay at its address while
// it is linked.
struct Item {
  rux_rb_node node;
  int key;
  int count;  // nodes in the subtree (augmented)
};

Item* ItemOf(rux_rb_node* n) { return rux_container_of(n, Item, node); }

void Augment(rux_rb_node* n) {
  // Reads only the direct children, so their counts must be right first: updates have to run from
  // the bottom up.
  ItemOf(n)->count = 1 + (n->left ? ItemOf(n->left)->count : 0) + (n->right ? ItemOf(n->right)->count : 0);
}

void Insert(rux_rb_root* root, Item* it, bool augmented) {
  // Points at the pointer to be filled, either the root or a child slot, so an empty tree needs no
  // special case.
  rux_rb_node** link = root;
  rux_rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    // Equal keys go right, so a new duplicate lands after those already there.
    link = it->key < ItemOf(parent)->key ? &parent->left : &parent->right;
  }
  rux_rb_link(&it->node, parent, link);
  // A new leaf is a subtree of one. The ancestors' counts are not touched here; the augmented
  // fixup has to refresh them through the callback.
  it->count = 1;
  if (augmented) rb_insert_fixup_augmented(root, &it->node, Augment);
  else rb_insert_fixup(root, &it->node);
}

// The lowest bit of parent_colour holds the colour, set for black, and a null child counts as
// black.
bool Black(const rux_rb_node* n) { return n == nullptr || (n->parent_colour & 1); }

// Returns the black height; fails the test on a broken invariant.
int Check(const rux_rb_node* n, const rux_rb_node* parent, bool augmented) {
  // An empty subtree has height 1, so a lone black node gives 2 and a lone red one 1.
  if (n == nullptr) return 1;
  EXPECT_EQ(rux_rb_parent(n), parent);
  if (!Black(n)) {
    EXPECT_TRUE(Black(n->left) && Black(n->right)) << "red node with a red child";
  }
  if (n->left) {
    // Equality is allowed on the left too, because a rotation can move an equal key there.
    EXPECT_LE(ItemOf(const_cast<rux_rb_node*>(n->left))->key, ItemOf(const_cast<rux_rb_node*>(n))->key);
  }
  if (n->right) {
    EXPECT_GE(ItemOf(const_cast<rux_rb_node*>(n->right))->key, ItemOf(const_cast<rux_rb_node*>(n))->key);
  }
  int l = Check(n->left, n, augmented);
  int r = Check(n->right, n, augmented);
  EXPECT_EQ(l, r) << "black heights differ";
  if (augmented) {
    int want = 1 + (n->left ? ItemOf(const_cast<rux_rb_node*>(n->left))->count : 0) +
               (n->right ? ItemOf(const_cast<rux_rb_node*>(n->right))->count : 0);
    EXPECT_EQ(ItemOf(const_cast<rux_rb_node*>(n))->count, want);
  }
  return l + (Black(n) ? 1 : 0);
}

std::vector<int> InOrder(rux_rb_root* root) {
  std::vector<int> v;
  for (rux_rb_node* n = rb_first(root); n; n = rb_next(n)) v.push_back(ItemOf(n)->key);
  return v;
}

std::vector<int> Reverse(rux_rb_root* root) {
  std::vector<int> v;
  for (rux_rb_node* n = rb_last(root); n; n = rb_prev(n)) v.push_back(ItemOf(n)->key);
  return v;
}

}  // namespace

TEST(RbTreeTest, SmallExample) {
  rux_rb_root root = nullptr;
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_last(&root), nullptr);
  Item items[4] = {{{}, 5, 0}, {{}, 3, 0}, {{}, 8, 0}, {{}, 1, 0}};
  for (Item& it : items) Insert(&root, &it, false);
  EXPECT_EQ(InOrder(&root), (std::vector<int>{1, 3, 5, 8}));
  EXPECT_TRUE(Black(root));
  rb_delete(&root, &items[0].node);
  // Deletion zeroes this field, which is never zero in a linked node: a black one has the low bit
  // set and a red one has a parent.
  EXPECT_EQ(items[0].node.parent_colour, 0u);
  EXPECT_EQ(InOrder(&root), (std::vector<int>{1, 3, 8}));
}

class RbTreeRandomTest : public testing::TestWithParam<bool> {};

TEST_P(RbTreeRandomTest, MatchesMultiset) {
  const bool augmented = GetParam();
  rux_rb_root root = nullptr;
  // Sized once and never grown, since reallocation would leave the tree's links dangling.
  std::vector<Item> items(2000);
  std::vector<bool> in(items.size(), false);
  std::multiset<int> ref;
  uint32_t st = 12345;
  for (int round = 0; round < 6000; ++round) {
    // Each round toggles one random item, inserting it if it is out and deleting it if it is in.
    size_t i = rux_random(&st) % items.size();
    if (!in[i]) {
      items[i].key = static_cast<int>(rux_random(&st) % 300);  // duplicates on purpose
      Insert(&root, &items[i], augmented);
      ref.insert(items[i].key);
    } else {
      if (augmented) rb_delete_augmented(&root, &items[i].node, Augment);
      else rb_delete(&root, &items[i].node);
      // Erasing through an iterator removes a single entry; erasing by key would drop every
      // duplicate.
      ref.erase(ref.find(items[i].key));
    }
    in[i] = !in[i];
    // The check walks the whole tree, so it runs only in rounds 0, 97, 194 and so on; the one
    // after the loop covers the final state.
    if (round % 97 == 0) {
      Check(root, nullptr, augmented);
      ASSERT_EQ(InOrder(&root), std::vector<int>(ref.begin(), ref.end()));
      ASSERT_EQ(Reverse(&root), std::vector<int>(ref.rbegin(), ref.rend()));
      if (augmented && root) {
        EXPECT_EQ(static_cast<size_t>(ItemOf(root)->count), ref.size());
      }
    }
  }
  Check(root, nullptr, augmented);
  EXPECT_EQ(InOrder(&root), std::vector<int>(ref.begin(), ref.end()));
}

INSTANTIATE_TEST_SUITE_P(PlainAndAugmented, RbTreeRandomTest, testing::Bool());

void DeleteForeignNode() {
  rux_rb_root root = nullptr;
  Item a{{}, 1, 0};
  Item b{{}, 2, 0};
  Insert(&root, &a, false);
  // b was never linked and its parent_colour is still zero, just as after a deletion, so this must
  // abort although the tree is not empty.
  rb_delete(&root, &b.node);
}

TEST(RbTreeTest, DeletingANodeNotInATreeIsAnInvariantFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DeleteForeignNode(), "BUG at");
}
