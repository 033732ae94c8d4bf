/*
 * Checks a lock-free stack whose nodes belong to the caller and are linked through their own next
 * field. The single-threaded tests settle the order of nodes, the pushing of whole chains and the
 * change counter, which rises by one for a Pop or PopAll that took something and stays put for
 * pushes and for an empty stack. The threaded test builds on that counter and on numbered nodes to
 * detect lost or duplicated ones.
 */
#include "core/lockfreestack.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

struct TNode : TLockFreeNode {
  int value = 0;
};

int ValueOf(TLockFreeNode* node) {
  // The cast holds only because each node pushed in these tests is a TNode.
  return static_cast<TNode*>(node)->value;
}

std::vector<int> ChainValues(TLockFreeNode* first) {
  std::vector<int> values;
  for (TLockFreeNode* node = first; node; node = node->next)
    values.push_back(ValueOf(node));
  return values;
}

TEST(LockFreeStack, EmptyStackGivesNullAndKeepsItsCounter) {
  TLockFreeStack stack;
  EXPECT_EQ(stack.Peek(), nullptr);
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.PopAll(), nullptr);
  EXPECT_EQ(stack.ChangeCount(), 0);
}

TEST(LockFreeStack, NodesComeBackLastInFirstOut) {
  TNode nodes[4];
  TLockFreeStack stack;
  for (int i = 0; i < 4; ++i) {
    nodes[i].value = i;
    stack.Push(&nodes[i]);
  }
  EXPECT_EQ(stack.Peek(), &nodes[3]);
  EXPECT_EQ(ValueOf(stack.Pop()), 3);
  EXPECT_EQ(stack.ChangeCount(), 1);
  EXPECT_EQ(ChainValues(stack.PopAll()), (std::vector<int>{2, 1, 0}));
  // PopAll took three nodes in one step, so the counter goes from 1 to 2 and not to 4.
  EXPECT_EQ(stack.ChangeCount(), 2);
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.ChangeCount(), 2);
}

TEST(LockFreeStack, ChainIsPushedWholeAboveTheOldTop) {
  TNode nodes[4];
  for (int i = 0; i < 4; ++i)
    nodes[i].value = i;
  TLockFreeStack stack;
  stack.Push(&nodes[0]);
  // The inner links must be set before the push. PushChain gets only the two ends and joins the
  // last one, node 3, to the old top, node 0.
  nodes[1].next = &nodes[2];
  nodes[2].next = &nodes[3];
  stack.PushChain(&nodes[1], &nodes[3]);
  EXPECT_EQ(ChainValues(stack.PopAll()), (std::vector<int>{1, 2, 3, 0}));
}

TEST(LockFreeStack, StackAtAnAddressThatIsOnlyEightByteAlignedWorks) {
  // The buffer starts at a multiple of 16, so 8 bytes further on is aligned to 8 but not to 16.
  alignas(16) unsigned char storage[sizeof(TLockFreeStack) + 8];
  auto* stack = new (storage + 8) TLockFreeStack;
  TNode nodes[2];
  stack->Push(&nodes[0]);
  stack->Push(&nodes[1]);
  EXPECT_EQ(stack->Pop(), &nodes[1]);
  EXPECT_EQ(stack->Pop(), &nodes[0]);
  EXPECT_EQ(stack->ChangeCount(), 2);
  // Placement new needs the destructor called by hand; the storage itself is a local array.
  stack->~TLockFreeStack();
}

TEST(LockFreeStack, ThreadsPushingAndPoppingAtOnceLoseAndDuplicateNothing) {
  constexpr int kNodes = 64;
  constexpr int kThreads = 4;
  constexpr int kRounds = 40000;
  std::vector<TNode> nodes(kNodes);
  TLockFreeStack stack;
  for (int i = 0; i < kNodes; ++i) {
    nodes[i].value = i;
    stack.Push(&nodes[i]);
  }
  // One slot per thread, so the counts need no lock; they are summed only after the joins.
  std::vector<int64_t> pops(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<TLockFreeNode*> held;
      for (int round = 0; round < kRounds; ++round) {
        // Hold up to three nodes, so that nodes leave and come back in a changing order.
        if (TLockFreeNode* node = stack.Pop()) {
          held.push_back(node);
          ++pops[t];
        }
        // Rounds 1, 2 and 3 collect three nodes, and the odd round 3 returns them as one chain; an
        // even round returns just the newest. Four threads hold at most 12 of the 64 nodes.
        if (held.size() == 3 || (round % 7 == 0 && !held.empty())) {
          if (round % 2 == 0) {
            stack.Push(held.back());
            held.pop_back();
          } else {
            for (size_t i = 0; i + 1 < held.size(); ++i)
              TLockFreeStack::SLink(held[i], held[i + 1]);
            stack.PushChain(held.front(), held.back());
            held.clear();
          }
        }
      }
      // Nodes still held must go back, or the final check would miss them.
      for (TLockFreeNode* node : held)
        stack.Push(node);
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  int64_t totalPops = 0;
  for (const int64_t count : pops)
    totalPops += count;
  // Compared before the PopAll below, which would add one more change.
  EXPECT_EQ(stack.ChangeCount(), totalPops);
  std::vector<int> values = ChainValues(stack.PopAll());
  // The final order depends on thread timing; after sorting, 0 to 63 must each appear once.
  std::sort(values.begin(), values.end());
  ASSERT_EQ(values.size(), static_cast<size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i)
    EXPECT_EQ(values[i], i);
}

} // namespace
} // namespace kestrix
