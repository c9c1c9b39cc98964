/*
 * Sorts linked lists of records with cd_list_sort and compares the result with std::stable_sort on
 * the same key and sequence pairs. Walk turns a list into those pairs and checks the back links on
 * its way, so it supplies the expected order's input before the sort and verifies the ring after
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rux_io.h"

namespace {

struct Rec {
  rux_cd_list link;
  int key;
  int seq;
};

int ByKey(rux_cd_list* a, rux_cd_list* b) {
  int ka = rux_container_of(a, Rec, link)->key;
  int kb = rux_container_of(b, Rec, link)->key;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

std::vector<std::pair<int, int>> Walk(rux_cd_list* head) {
  std::vector<std::pair<int, int>> v;
  for (rux_cd_list* e = head->next; e != head; e = e->next) {
    EXPECT_EQ(e->next->prev, e);
    Rec* r = rux_container_of(e, Rec, link);
    v.emplace_back(r->key, r->seq);
  }
  EXPECT_EQ(head->prev->next, head);
  return v;
}

}  // namespace

TEST(ListSortTest, StableAgainstStdStableSort) {
  for (int n : {0, 1, 2, 3, 7, 64, 65, 1000, 4097}) {
    std::vector<Rec> recs(static_cast<size_t>(n));
    rux_cd_list head;
    rux_cd_list_init(&head);
    uint32_t st = static_cast<uint32_t>(n) + 1;
    for (int i = 0; i < n; ++i) {
      // Ten possible keys make ties common. The comparison ignores seq, so a wrong seq order among
      // equal keys shows a sort that is not stable.
      recs[i].key = static_cast<int>(rux_random(&st) % 10);
      recs[i].seq = i;
      rux_cd_list_add_tail(&head, &recs[i].link);
    }
    std::vector<std::pair<int, int>> want = Walk(&head);
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    cd_list_sort(&head, ByKey);
    EXPECT_EQ(Walk(&head), want) << n;
  }
}
