// The circular lists with a counting head: insertion order, removal, the
// head's refusal to be removed, and destruction (leaks show under ASan).
#include <gtest/gtest.h>

#include <vector>

#include "XeloListUtils.h"

namespace {

// Collects the data pointers by following the next links until they lead back to the head, so an
// empty ring gives an empty vector. The cap of 100 ends the walk on a ring that never returns to
// the head, and the comparison then fails instead of the test hanging.
std::vector<void*> Walk(VeListNode* head) {
    std::vector<void*> out;
    for (VeListNode* e = VeListGetNext(head); e != head && out.size() < 100; e = VeListGetNext(e)) out.push_back(e->data);
    return out;
}

// Checks the previous links on their own. An element unlinked in one direction only would still
// show up in either this walk or the forward one.
std::vector<void*> WalkBack(VeListNode* head) {
    std::vector<void*> out;
    for (VeListNode* e = VeListGetPrevious(head); e != head && out.size() < 100; e = VeListGetPrevious(e))
        out.push_back(e->data);
    return out;
}

// Only their addresses matter, as three distinct data pointers.
int a, b, c;

TEST(VeList, EmptyListIsItsOwnSentinel) {
    VeListNode* h = VeCreateList();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->head, h);
    EXPECT_EQ(h->next, h);
    EXPECT_EQ(h->previous, h);
    // The head's data points at the head itself, so the head can be told from an element by its
    // fields.
    EXPECT_EQ(h->data, h);
    EXPECT_EQ(h->count, 0);
    EXPECT_TRUE(Walk(h).empty());
    EXPECT_EQ(DestroyList(h), 0);
}

TEST(VeList, InsertAppendsInOrderAndCounts) {
    VeListNode* h = VeCreateList();
    ASSERT_NE(h, nullptr);
    VeListNode* ea = VeListInsert(h, &a);
    VeListNode* eb = VeListInsert(h, &b);
    VeListNode* ec = VeListInsert(h, &c);
    ASSERT_TRUE(ea && eb && ec);
    EXPECT_EQ(h->count, 3);
    EXPECT_EQ(Walk(h), (std::vector<void*>{&a, &b, &c}));
    EXPECT_EQ(WalkBack(h), (std::vector<void*>{&c, &b, &a}));
    for (VeListNode* e : {ea, eb, ec}) EXPECT_EQ(e->head, h);
    EXPECT_EQ(VeListGetNext(ec), h);
    EXPECT_EQ(VeListGetPrevious(ea), h);
    EXPECT_EQ(VeListInsert(nullptr, &a), nullptr);
    EXPECT_EQ(DestroyList(h), 0);
}

TEST(VeList, RemoveUnlinksElementsButNeverTheHead) {
    VeListNode* h = VeCreateList();
    ASSERT_NE(h, nullptr);
    VeListInsert(h, &a);
    VeListNode* eb = VeListInsert(h, &b);
    VeListInsert(h, &c);

    // The head is refused with a null result, and the checks below show that count, fields and
    // both link directions stay as they were.
    EXPECT_EQ(VeListRemove(h), nullptr);
    EXPECT_EQ(h->count, 3);
    EXPECT_EQ(h->head, h);
    EXPECT_EQ(h->data, h);
    EXPECT_EQ(Walk(h), (std::vector<void*>{&a, &b, &c}));
    EXPECT_EQ(WalkBack(h), (std::vector<void*>{&c, &b, &a}));
    EXPECT_EQ(VeListRemove(nullptr), nullptr);

    // Removal hands back the stored data pointer, not the node.
    EXPECT_EQ(VeListRemove(eb), &b);
    EXPECT_EQ(h->count, 2);
    EXPECT_EQ(Walk(h), (std::vector<void*>{&a, &c}));
    EXPECT_EQ(WalkBack(h), (std::vector<void*>{&c, &a}));

    // Each removal moves the next element up behind the head, so the same expression yields a
    // first and then c.
    EXPECT_EQ(VeListRemove(VeListGetNext(h)), &a);
    EXPECT_EQ(VeListRemove(VeListGetNext(h)), &c);
    EXPECT_EQ(h->count, 0);
    EXPECT_EQ(h->next, h);
    EXPECT_EQ(h->previous, h);
    EXPECT_EQ(DestroyList(h), 0);
}

TEST(VeList, DestroyFromAnyElementFreesAll) {
    VeListNode* h = VeCreateList();
    ASSERT_NE(h, nullptr);
    // The same pointer goes in five times; each insert makes its own element.
    for (int i = 0; i < 5; i++) VeListInsert(h, &a);
    // From a middle element: the whole list and its head go (LeakSanitizer
    // reports anything left, ASan any freed element read).
    EXPECT_EQ(DestroyList(VeListGetNext(VeListGetNext(h))), 0);
    EXPECT_EQ(DestroyList(nullptr), -1);
    EXPECT_EQ(VeListGetNext(nullptr), nullptr);
    EXPECT_EQ(VeListGetPrevious(nullptr), nullptr);
}

}  // namespace
