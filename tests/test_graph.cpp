// Computation graphs: the visited hash set, graph objects and their sizes,
// building order and use counts, views and copies, gradient slots, the log
// dump, the dot export and the fusion test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tesk-impl.h"

namespace {

// Tests, run with GoogleTest, for the graph layer of the tesk tensor library: its open-addressing
// hash set and bitset, graph allocation sizes, forward building, views and copies, gradient slots,
// resets, the log printout, the dot export and the fusion check. The Graphs fixture gives each
// test a fresh 4 MiB context and frees it afterwards. node_of builds graph nodes by hand, copying
// the first source's tensor and filling op and src directly, so the builder is tested apart from
// the operation constructors. Tests read graph internals by hash slot, compare log lines and dot
// text exactly, and use death tests for the assertion messages. fake_key turns small integers into
// distinct pointer keys spaced 16 apart; the slot expectations below treat key k as starting at
// slot k modulo the set size.
tesk_tensor *fake_key(uintptr_t k) {
    return (tesk_tensor *)(k * 16);
}

// A node of kind `op` reading the given sources, shaped like the first one,
// as an operation constructor would leave it.
tesk_tensor *node_of(tesk_context *ctx, tesk_op op, std::initializer_list<tesk_tensor *> srcs) {
    // The first source must exist, since its type and shape are copied. That is why the result is
    // "shaped like the first one".
    tesk_tensor *t = tesk_dup_tensor(ctx, *srcs.begin());
    t->op = op;
    // Sources fill src slots 0, 1, 2, … in the order given, and the builder and dot export report
    // those slot numbers.
    int j = 0;
    for (tesk_tensor *s : srcs) t->src[j++] = s;
    return t;
}

// Reads the whole file as one string. A file that cannot be opened gives an empty string, so a
// later comparison fails rather than crashing.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses the same %p form as the dot export's node ids, so expected dot text can name each tensor by
// its address.
std::string ptr_text(const void *p) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

class Graphs : public ::testing::Test {
  protected:
    void SetUp() override {
        // A 4 MiB pool with no caller buffer. The false flag gives tensors real data, which the
        // reset and zeroing tests write through tesk_get_data_f32.
        tesk_init_params params = {4 * 1024 * 1024, nullptr, false};
        ctx = tesk_context_create(params);
    }
    void TearDown() override { tesk_context_free(ctx); }

    tesk_tensor *leaf(int64_t n = 4) { return tesk_new_tensor_1d(ctx, TESK_TYPE_F32, n); }
    // Use counts are indexed by the tensor's hash slot, not by its node position. The slot is
    // checked as used first, so a tensor missing from the graph fails the test instead of reading
    // a stale count.
    int32_t use_count(tesk_cgraph *g, tesk_tensor *t) {
        const size_t slot = tesk_hash_find(&g->visited_hash_set, t);
        EXPECT_TRUE(tesk_bitset_get(g->visited_hash_set.used, slot));
        return g->use_counts[slot];
    }
    // Gradient arrays are indexed by hash slot as well, so tests use this slot to plant gradients
    // directly.
    size_t slot_of(tesk_cgraph *g, tesk_tensor *t) { return tesk_hash_find(&g->visited_hash_set, t); }

    tesk_context *ctx = nullptr;
};

// ---- hash sets -------------------------------------------------------------------------

TEST(HashSet, SizesComeFromThePrimeTable) {
    // Expected sizes grow roughly by doubling, ending above 2^31.
    const size_t primes[] = {2,         3,         5,          11,        17,       37,       67,
                             131,       257,       521,        1031,      2053,     4099,     8209,
                             16411,     32771,     65537,      131101,    262147,   524309,   1048583,
                             2097169,   4194319,   8388617,    16777259,  33554467, 67108879, 134217757,
                             268435459, 536870923, 1073741827, 2147483659};
    // The result is the smallest table prime at or above the request, so both 0 and 2 give 2, and
    // 4096 gives 4099.
    EXPECT_EQ(tesk_hash_size(0), 2u);
    EXPECT_EQ(tesk_hash_size(2), 2u);
    EXPECT_EQ(tesk_hash_size(4096), 4099u);
    EXPECT_EQ(tesk_hash_size(4100), 8209u);
    // Above the last prime the size is the request made odd (n | 1): 3000000000 becomes
    // 3000000001, and an odd request is returned unchanged.
    EXPECT_EQ(tesk_hash_size(3000000000u), 3000000001u);
    EXPECT_EQ(tesk_hash_size(3000000001u), 3000000001u);
    for (size_t i = 0; i < 32; i++) {
        EXPECT_EQ(tesk_hash_size(primes[i]), primes[i]);
        // Each prime + 1 must give the next prime. Past the table, 2147483659 + 1 = 2147483660,
        // which | 1 turns into 2147483661.
        const size_t above = i + 1 < 32 ? primes[i + 1] : ((primes[i] + 1) | 1);
        EXPECT_EQ(tesk_hash_size(primes[i] + 1), above);
    }
}

TEST(HashSet, ProbingInsertionAndFullSet) {
    // A 3-slot set, small enough to fill and to see linear probing.
    tesk_hash_set set = tesk_hash_set_new(3);
    ASSERT_EQ(set.size, 3u);
    // Keys 0 and 3 start at slot 0, key 2 at slot 2: the second 0-slot key wraps past 2.
    EXPECT_EQ(tesk_hash_insert(&set, fake_key(0)), 0u);
    EXPECT_EQ(tesk_hash_insert(&set, fake_key(2)), 2u);
    // find reports the slot a missing key would take, here 1 because slot 0 holds key 0, without
    // inserting it.
    EXPECT_EQ(tesk_hash_find(&set, fake_key(3)), 1u);
    EXPECT_EQ(tesk_hash_insert(&set, fake_key(3)), 1u);
    EXPECT_EQ(tesk_hash_insert(&set, fake_key(3)), TESK_HASHSET_ALREADY_EXISTS);
    EXPECT_EQ(tesk_hash_find_or_insert(&set, fake_key(3)), 1u);
    EXPECT_TRUE(tesk_hash_contains(&set, fake_key(2)));
    EXPECT_FALSE(tesk_hash_contains(&set, fake_key(5)));
    // With all three slots used, an absent key has nowhere to go. find returns the FULL marker,
    // while insert and find_or_insert abort.
    EXPECT_EQ(tesk_hash_find(&set, fake_key(5)), TESK_HASHSET_FULL);
    EXPECT_DEATH(tesk_hash_insert(&set, fake_key(5)), "fatal error");
    EXPECT_DEATH(tesk_hash_find_or_insert(&set, fake_key(5)), "fatal error");

    // Reset only clears the used bits. Afterwards key 5 (5 mod 3 = 2) gets its first slot, 2, with
    // no probing.
    tesk_hash_set_reset(&set);
    EXPECT_FALSE(tesk_hash_contains(&set, fake_key(0)));
    EXPECT_EQ(tesk_hash_find_or_insert(&set, fake_key(5)), 2u);
    tesk_hash_set_free(&set);
}

TEST(BitSet, WordsAndBits) {
    // Bitsets are stored in 32-bit words, so the word count rounds up: 32 bits fit in one word and
    // 33 need two.
    EXPECT_EQ(tesk_bitset_size(0), 0u);
    EXPECT_EQ(tesk_bitset_size(32), 1u);
    EXPECT_EQ(tesk_bitset_size(33), 2u);
    tesk_bitset_t bits[2] = {0, 0};
    // Bit 33 lands in word 1 as bit 1 (value 2). Bit 31 is the top bit of word 0.
    tesk_bitset_set(bits, 33);
    tesk_bitset_set(bits, 31);
    EXPECT_EQ(bits[0], 0x80000000u);
    EXPECT_EQ(bits[1], 2u);
    EXPECT_TRUE(tesk_bitset_get(bits, 33));
    tesk_bitset_clear(bits, 33);
    EXPECT_FALSE(tesk_bitset_get(bits, 33));
}

// ---- graph objects -----------------------------------------------------------------------

TEST(GraphSize, OverheadMatchesThePoolLayout) {
    // Asking for gradient slots adds 65584 bytes over the plain graph of the same node count.
    EXPECT_EQ(tesk_graph_nbytes(2048, false), 82572u);
    EXPECT_EQ(tesk_graph_nbytes(2048, true), 148156u);
    EXPECT_EQ(tesk_graph_overhead(), 82608u);

    // Metadata contexts are sized as tensors times overhead plus one graph.
    const size_t mem = 3 * tesk_tensor_overhead() + tesk_graph_overhead();
    tesk_init_params params = {mem, nullptr, true};
    tesk_context *ctx = tesk_context_create(params);
    tesk_cgraph *g = tesk_new_graph(ctx);
    EXPECT_EQ(tesk_used_mem(ctx), tesk_graph_overhead());
    EXPECT_EQ(g->size, 2048);
    // 4099 is the value tesk_hash_size(4096) gives, twice the default 2048 nodes.
    EXPECT_EQ(g->visited_hash_set.size, 4099u);
    EXPECT_EQ(g->grads, nullptr);
    EXPECT_EQ(g->uid, 0u);
    EXPECT_EQ(g->order, TESK_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);
    for (int i = 0; i < 3; i++) tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 8);
    EXPECT_EQ(tesk_used_mem(ctx), mem);
    // The pool is now used up, so even a one-node graph cannot be allocated and the object
    // allocator's assertion fires.
    EXPECT_DEATH(tesk_new_graph_sized(ctx, 1, false), "TESK_ASSERT\\(obj_new\\) failed");
    tesk_context_free(ctx);

    for (size_t size : {1u, 7u, 100u}) {
        for (bool grads : {false, true}) {
            // Each context is sized exactly for one graph, so the used-memory check below shows
            // the size formula matches what tesk_new_graph_sized takes.
            tesk_init_params p = {tesk_graph_overhead_sized(size, grads), nullptr, true};
            tesk_context *c = tesk_context_create(p);
            tesk_cgraph *sg = tesk_new_graph_sized(c, size, grads);
            EXPECT_EQ(tesk_used_mem(c), tesk_graph_overhead_sized(size, grads));
            // Arrays lie inside the object and the used bits start clear.
            const char *end = (const char *)tesk_get_mem_buffer(c) + tesk_used_mem(c);
            // The used bitset is the last thing checked against the end of used memory, so it must
            // not reach past the graph object.
            EXPECT_LE((const char *)(sg->visited_hash_set.used + tesk_bitset_size(sg->visited_hash_set.size)),
                      end);
            for (size_t i = 0; i < sg->visited_hash_set.size; i++)
                EXPECT_FALSE(tesk_bitset_get(sg->visited_hash_set.used, i));
            if (grads) {
                for (size_t i = 0; i < sg->visited_hash_set.size; i++) {
                    EXPECT_EQ(sg->grads[i], nullptr);
                    EXPECT_EQ(sg->grad_accs[i], nullptr);
                }
            }
            tesk_context_free(c);
        }
    }
}

// ---- building ------------------------------------------------------------------------------

TEST_F(Graphs, TwoLeafsOneNode) {
    tesk_tensor *a = leaf();
    tesk_tensor *b = leaf();
    tesk_tensor *c = node_of(ctx, TESK_OP_ADD, {a, b});
    tesk_cgraph *g = tesk_new_graph(ctx);
    // The target is c. Its sources are visited first, leaves go to leafs and c goes to nodes.
    tesk_build_forward_expand(g, c);

    ASSERT_EQ(g->n_nodes, 1);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->nodes[0], c);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    // Unnamed tensors get names by list and position: leaf_N for leaves and node_N for nodes.
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    // Each leaf is read once by c. c itself is read by nothing in the graph, so its count is 0.
    EXPECT_EQ(use_count(g, a), 1);
    EXPECT_EQ(use_count(g, b), 1);
    EXPECT_EQ(use_count(g, c), 0);
    // Only nodes the build computes get the compute flag. Leaves keep it clear.
    EXPECT_TRUE(c->flags & TESK_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(a->flags & TESK_TENSOR_FLAG_COMPUTE);

    EXPECT_EQ(tesk_graph_get_tensor(g, "leaf_1"), b);
    EXPECT_EQ(tesk_graph_get_tensor(g, "node_0"), c);
    EXPECT_EQ(tesk_graph_get_tensor(g, "nothing"), nullptr);

    // Building again adds nothing and does not fail.
    tesk_build_forward_expand(g, c);
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->n_leafs, 2);
    EXPECT_EQ(use_count(g, a), 1);
    // A leaf as the target adds no node.
    tesk_build_forward_expand(g, leaf());
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->n_leafs, 3);
}

TEST_F(Graphs, LeafUsedTwiceCountsEveryReference) {
    // Worked count for a: sq reads it twice and sum once, so 3. sq is read by sum and out, so 2.
    tesk_tensor *a = tesk_set_name(leaf(), "a");
    tesk_tensor *sq = node_of(ctx, TESK_OP_MUL, {a, a});
    tesk_tensor *sum = node_of(ctx, TESK_OP_ADD, {sq, a});
    tesk_tensor *out = node_of(ctx, TESK_OP_MUL, {sum, sq});
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, out);

    EXPECT_EQ(g->n_leafs, 1);
    EXPECT_EQ(g->n_nodes, 3);
    EXPECT_EQ(use_count(g, a), 3);
    EXPECT_EQ(use_count(g, sq), 2);
    EXPECT_EQ(use_count(g, sum), 1);
    EXPECT_EQ(use_count(g, out), 0);
    EXPECT_STREQ(a->name, "a");  // names are only given to unnamed tensors
}

TEST_F(Graphs, DepthFirstOrderInBothDirections) {
    // Left-to-right visits src[0] before src[1]. Right-to-left visits them in the reverse order.
    // Either way a node is appended only after all its sources, so r comes last as node_3.
    for (tesk_cgraph_eval_order order :
         {TESK_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, TESK_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT}) {
        tesk_tensor *x = leaf();
        tesk_tensor *y = leaf();
        tesk_tensor *p = node_of(ctx, TESK_OP_SQR, {x});
        tesk_tensor *p2 = node_of(ctx, TESK_OP_SQRT, {p});
        tesk_tensor *q = node_of(ctx, TESK_OP_LOG, {y});
        tesk_tensor *r = node_of(ctx, TESK_OP_ADD, {p2, q});
        tesk_cgraph *g = tesk_new_graph(ctx);
        // The order has to be set before building, because it only affects how sources are
        // visited.
        g->order = order;
        tesk_build_forward_expand(g, r);
        ASSERT_EQ(g->n_nodes, 4);
        if (order == TESK_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) {
            EXPECT_EQ(std::vector<tesk_tensor *>(g->nodes, g->nodes + 4),
                      (std::vector<tesk_tensor *>{p, p2, q, r}));
            EXPECT_EQ(g->leafs[0], x);
        } else {
            EXPECT_EQ(std::vector<tesk_tensor *>(g->nodes, g->nodes + 4),
                      (std::vector<tesk_tensor *>{q, p, p2, r}));
            EXPECT_EQ(g->leafs[0], y);
        }
        EXPECT_STREQ(r->name, "node_3");
        // Every node comes after the nodes it reads.
        for (int i = 0; i < g->n_nodes; i++) {
            for (tesk_tensor *s : g->nodes[i]->src) {
                // Leaves (op NONE) live in leafs, not nodes, so they have no position to check.
                if (s == nullptr || s->op == TESK_OP_NONE) continue;
                // A source missing from nodes gives n_nodes here, which fails the EXPECT_LT.
                const auto pos = std::find(g->nodes, g->nodes + g->n_nodes, s) - g->nodes;
                EXPECT_LT(pos, i);
            }
        }
    }
}

TEST_F(Graphs, ParametersAreNodes) {
    tesk_tensor *w = leaf();
    // A parameter is listed as a node even though its op is NONE, which moves it out of leafs and
    // gives it a node_ name.
    tesk_set_param(w);
    tesk_tensor *x = leaf();
    tesk_tensor *y = node_of(ctx, TESK_OP_MUL, {w, x});
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, y);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], w);
    EXPECT_EQ(g->n_leafs, 1);
    EXPECT_STREQ(w->name, "node_0");
    EXPECT_FALSE(w->flags & TESK_TENSOR_FLAG_COMPUTE);  // no operation to compute
}

TEST_F(Graphs, ComputeFlagFollowsTheSelection) {
    tesk_tensor *a = leaf();
    tesk_tensor *shared = node_of(ctx, TESK_OP_SQR, {a});
    tesk_tensor *only_first = node_of(ctx, TESK_OP_LOG, {shared});
    tesk_tensor *only_second = node_of(ctx, TESK_OP_SIN, {shared});
    tesk_tensor *targets[2] = {only_first, only_second};

    tesk_cgraph *g = tesk_new_graph(ctx);
    // All targets are added to the graph, but only targets[1] and its sources are flagged for
    // compute. The call returns that selected tensor.
    EXPECT_EQ(tesk_build_forward_select(g, targets, 2, 1), only_second);
    EXPECT_EQ(g->n_nodes, 3);
    EXPECT_FALSE(only_first->flags & TESK_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(only_second->flags & TESK_TENSOR_FLAG_COMPUTE);
    // Reached first without the flag, then marked through the selected tensor.
    EXPECT_TRUE(shared->flags & TESK_TENSOR_FLAG_COMPUTE);

    // No compute, then compute on an already listed tensor marks its sources.
    tesk_tensor *b = leaf();
    tesk_tensor *s1 = node_of(ctx, TESK_OP_SQR, {b});
    tesk_tensor *s2 = node_of(ctx, TESK_OP_SQRT, {s1});
    tesk_cgraph *g2 = tesk_new_graph(ctx);
    // Lists s1 and s2 as nodes without setting any compute flags.
    tesk_build_forward_expand_no_compute(g2, s2);
    EXPECT_EQ(s1->flags & TESK_TENSOR_FLAG_COMPUTE, 0);
    EXPECT_EQ(s2->flags & TESK_TENSOR_FLAG_COMPUTE, 0);
    // The second build adds no nodes. It only walks down from s2 to set the flags.
    tesk_build_forward_expand(g2, s2);
    EXPECT_TRUE(s1->flags & TESK_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(s2->flags & TESK_TENSOR_FLAG_COMPUTE);
    EXPECT_EQ(g2->n_nodes, 2);
    EXPECT_EQ(use_count(g2, s1), 1);  // revisits do not count uses

    // Runs in a forked child, so g is unchanged in this process. An index equal to the target
    // count is out of range.
    EXPECT_DEATH(tesk_build_forward_select(g, targets, 2, 2), "idx >= 0 && idx < n_tensors");
}

TEST_F(Graphs, BuildingChecksStopTheProcess) {
    // A target that is a leaf reading a node would not close its own sub-graph.
    tesk_tensor *n = node_of(ctx, TESK_OP_SQR, {leaf()});
    tesk_tensor *odd = leaf();
    // odd keeps op NONE, so it counts as a leaf, but through src[0] the node n is still added.
    odd->src[0] = n;
    tesk_cgraph *g = tesk_new_graph(ctx);
    // Building odd appends n as the last node, which is not the target, so the check on the last
    // node aborts.
    EXPECT_DEATH(tesk_build_forward_expand(g, odd), "cgraph->nodes\\[cgraph->n_nodes - 1\\] == tensor");

    // Room for two nodes and two leaves. The death tests below run in child processes, so small
    // stays empty for each one.
    tesk_cgraph *small = tesk_new_graph_sized(ctx, 2, false);
    tesk_tensor *chain = leaf();
    // Three chained SQR nodes over one leaf: the third node exceeds the two-node capacity.
    for (int i = 0; i < 3; i++) chain = node_of(ctx, TESK_OP_SQR, {chain});
    EXPECT_DEATH(tesk_build_forward_expand(small, chain),
                 "TESK_ASSERT\\(cgraph->n_nodes < cgraph->size\\) failed");
    tesk_tensor *wide = node_of(ctx, TESK_OP_ADD, {leaf(), leaf()});
    // Three distinct leaf sources: the third exceeds the two-leaf capacity before any node is
    // added.
    wide->src[2] = leaf();
    EXPECT_DEATH(tesk_build_forward_expand(small, wide),
                 "TESK_ASSERT\\(cgraph->n_leafs < cgraph->size\\) failed");
}

// ---- accessors, views and copies -------------------------------------------------------------

TEST_F(Graphs, NodeAccessViewAndClear) {
    tesk_tensor *t = leaf();
    std::vector<tesk_tensor *> chain;
    for (int i = 0; i < 8; i++) chain.push_back(t = node_of(ctx, TESK_OP_SQR, {t}));
    // Room for 16 nodes, so size and count can be told apart (16 against 8).
    tesk_cgraph *g = tesk_new_graph_sized(ctx, 16, false);
    tesk_build_forward_expand(g, t);
    ASSERT_EQ(tesk_graph_n_nodes(g), 8);
    EXPECT_EQ(tesk_graph_size(g), 16);
    // Negative indices count from the end: -1 is the last node and -8 the first of eight. 8 and -9
    // are out of range.
    EXPECT_EQ(tesk_graph_node(g, -1), chain[7]);
    EXPECT_EQ(tesk_graph_node(g, -8), chain[0]);
    EXPECT_EQ(tesk_graph_node(g, 2), chain[2]);
    EXPECT_EQ(tesk_graph_nodes(g)[5], chain[5]);
    EXPECT_DEATH(tesk_graph_node(g, 8), "TESK_ASSERT\\(i < cgraph->n_nodes\\) failed");
    EXPECT_DEATH(tesk_graph_node(g, -9), "TESK_ASSERT\\(cgraph->n_nodes \\+ i >= 0\\) failed");

    g->uid = 77;
    // The view covers nodes [3, 7), four nodes. It points into g's node array instead of copying
    // it, has no capacity, leaves or gradients, shares g's use counts and hash keys, and does not
    // carry g's uid.
    tesk_cgraph v = tesk_graph_view(g, 3, 7);
    EXPECT_EQ(v.n_nodes, 4);
    EXPECT_EQ(v.nodes[0], chain[3]);
    EXPECT_EQ(v.nodes, g->nodes + 3);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.grads, nullptr);
    EXPECT_EQ(v.use_counts, g->use_counts);
    EXPECT_EQ(v.visited_hash_set.keys, g->visited_hash_set.keys);
    EXPECT_EQ(v.uid, 0u);
    // g was made without gradient slots, so both lookups return null instead of failing.
    EXPECT_EQ(tesk_graph_get_grad(g, chain[3]), nullptr);
    EXPECT_EQ(tesk_graph_get_grad_acc(g, chain[3]), nullptr);

    tesk_graph_add_node(g, chain[0]);  // bypasses the visited set
    EXPECT_EQ(g->n_nodes, 9);
    // Clear empties both lists and the visited set, so rebuilding from chain[1] lists chain[0] and
    // chain[1] again.
    tesk_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_FALSE(tesk_hash_contains(&g->visited_hash_set, chain[0]));
    tesk_build_forward_expand(g, chain[1]);
    EXPECT_EQ(g->n_nodes, 2);

    tesk_cgraph *tiny = tesk_new_graph_sized(ctx, 1, false);
    tesk_graph_add_node(tiny, chain[0]);
    // Capacity 1 already holds one node, so a second add aborts.
    EXPECT_DEATH(tesk_graph_add_node(tiny, chain[1]), "cgraph->size > cgraph->n_nodes");
}

TEST_F(Graphs, CopyKeepsNodesLeafsUseCountsAndNodeGradients) {
    tesk_tensor *a = leaf();
    tesk_tensor *b = node_of(ctx, TESK_OP_MUL, {a, a});
    tesk_tensor *c = node_of(ctx, TESK_OP_ADD, {b, a});
    // Capacity 8 with gradient slots: two nodes (b, c) and one leaf (a).
    tesk_cgraph *g = tesk_new_graph_sized(ctx, 8, true);
    tesk_build_forward_expand(g, c);
    tesk_tensor *gb = leaf();
    tesk_tensor *gc = leaf();
    g->grads[slot_of(g, b)] = gb;
    g->grad_accs[slot_of(g, c)] = gc;
    g->grads[slot_of(g, a)] = leaf();  // gradients of leafs are not copied
    g->order = TESK_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    g->uid = 5;

    // A bigger graph hashes the same tensors to other slots.
    tesk_cgraph *d = tesk_new_graph_sized(ctx, 64, false);
    // The copy carries gradient slots, so a destination without them is rejected. A destination
    // smaller than the source node count is rejected too.
    EXPECT_DEATH(tesk_graph_cpy(g, d), "TESK_ASSERT\\(dst->grads != NULL\\) failed");
    tesk_cgraph *small = tesk_new_graph_sized(ctx, 1, true);
    EXPECT_DEATH(tesk_graph_cpy(g, small), "dst->size >= src->n_nodes");

    // dup allocates a graph of the same capacity and copies into it. uid is reset and order is
    // kept.
    tesk_cgraph *dup = tesk_graph_dup(ctx, g, false);
    EXPECT_EQ(dup->size, 8);
    EXPECT_EQ(dup->n_nodes, 2);
    EXPECT_EQ(dup->n_leafs, 1);
    EXPECT_EQ(dup->nodes[1], c);
    EXPECT_EQ(dup->leafs[0], a);
    EXPECT_EQ(dup->order, TESK_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
    EXPECT_EQ(dup->uid, 0u);
    EXPECT_NE(dup->nodes, g->nodes);
    // Use counts are looked up through dup's own hash slots, so they are rehashed to match it, not
    // copied slot by slot.
    EXPECT_EQ(use_count(dup, a), 3);
    EXPECT_EQ(use_count(dup, b), 1);
    EXPECT_EQ(tesk_graph_get_grad(dup, b), gb);
    EXPECT_EQ(tesk_graph_get_grad_acc(dup, c), gc);
    EXPECT_EQ(tesk_graph_get_grad(dup, a), nullptr);
    // A tensor that is not in the graph has no slot, and the lookup returns null.
    EXPECT_EQ(tesk_graph_get_grad(dup, leaf()), nullptr);  // not in the graph

    tesk_cgraph *plain = tesk_new_graph_sized(ctx, 4, false);
    tesk_build_forward_expand(plain, c);
    // Passing true gives the copy gradient slots even though plain had none. They start null, but
    // use counts still come across.
    tesk_cgraph *forced = tesk_graph_dup(ctx, plain, true);
    ASSERT_NE(forced->grads, nullptr);
    EXPECT_EQ(tesk_graph_get_grad(forced, b), nullptr);
    EXPECT_EQ(use_count(forced, a), 3);
    EXPECT_EQ(tesk_graph_dup(ctx, plain, false)->grads, nullptr);
}

// ---- zeroing and training resets ------------------------------------------------------------

TEST_F(Graphs, ResetSeedsTheLossAndZeroesTheRest) {
    // Makes a data-backed 1-D f32 leaf with every element set to v, so the test can see which
    // tensors the reset zeroes.
    auto filled = [&](int64_t n, float v) {
        tesk_tensor *t = leaf(n);
        for (int64_t i = 0; i < n; i++) tesk_get_data_f32(t)[i] = v;
        return t;
    };
    tesk_tensor *w = filled(4, 3.0f);
    tesk_set_param(w);
    tesk_tensor *loss = node_of(ctx, TESK_OP_SUM, {w});
    // Length 1 makes loss a scalar, which the reset requires of the loss gradient accumulator.
    loss->ne[0] = 1;
    tesk_set_loss(loss);
    tesk_tensor *m = filled(4, 5.0f);
    tesk_tensor *v = filled(4, 6.0f);
    tesk_tensor *gw = filled(4, 7.0f);
    // The AdamW step reads w, its gradient gw, and m and v, which nothing else in the graph reads.
    tesk_tensor *step = node_of(ctx, TESK_OP_OPT_STEP_ADAMW, {w, gw, m, v});

    tesk_cgraph *g = tesk_new_graph_sized(ctx, 16, true);
    tesk_build_forward_expand(g, loss);
    tesk_build_forward_expand(g, step);
    tesk_tensor *gl = filled(1, 9.0f);
    g->grad_accs[slot_of(g, loss)] = gl;
    g->grad_accs[slot_of(g, w)] = gw;

    // The loss accumulator is seeded with 1. The other accumulator (gw) and the step's moments m
    // and v are zeroed, while the parameter w keeps its values.
    tesk_graph_reset(g);
    EXPECT_EQ(tesk_get_data_f32(gl)[0], 1.0f);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(tesk_get_data_f32(gw)[i], 0.0f);
        EXPECT_EQ(tesk_get_data_f32(m)[i], 0.0f);
        EXPECT_EQ(tesk_get_data_f32(v)[i], 0.0f);
        EXPECT_EQ(tesk_get_data_f32(w)[i], 3.0f);
    }

    // A null graph is accepted and does nothing. A graph without gradient slots asserts.
    tesk_graph_reset(nullptr);
    tesk_cgraph *no_grads = tesk_new_graph_sized(ctx, 4, false);
    EXPECT_DEATH(tesk_graph_reset(no_grads), "TESK_ASSERT\\(cgraph->grads != NULL\\) failed");
    // The loss accumulator must be an f32 scalar. An f16 one and a two-element one each fail their
    // own check.
    g->grad_accs[slot_of(g, loss)] = tesk_new_tensor_1d(ctx, TESK_TYPE_F16, 1);
    EXPECT_DEATH(tesk_graph_reset(g), "grad_acc->type == TESK_TYPE_F32");
    g->grad_accs[slot_of(g, loss)] = leaf(2);
    EXPECT_DEATH(tesk_graph_reset(g), "tesk_is_scalar\\(grad_acc\\)");
}

TEST_F(Graphs, SetZero) {
    tesk_tensor *t = leaf(5);
    for (int i = 0; i < 5; i++) tesk_get_data_f32(t)[i] = 1.5f;
    // set_zero returns its argument, so it can be chained.
    EXPECT_EQ(tesk_set_zero(t), t);
    for (int i = 0; i < 5; i++) EXPECT_EQ(tesk_get_data_f32(t)[i], 0.0f);

    tesk_tensor *unplaced = tesk_dup_tensor(ctx, t);
    unplaced->data = nullptr;
    EXPECT_DEATH(tesk_set_zero(unplaced), "TESK_ASSERT\\(tensor->data\\) failed");
    // With a zero dimension there are no elements. The call returns before checking data, so the
    // null data no longer asserts.
    unplaced->ne[1] = 0;
    EXPECT_EQ(tesk_set_zero(unplaced), unplaced);  // empty: nothing to do
}

// ---- printing and export ------------------------------------------------------------------

TEST_F(Graphs, PrintEmptyGraph) {
    tesk_cgraph *g = tesk_new_graph_sized(ctx, 4, false);
    LogCapture log;
    tesk_graph_print(g);
    // An empty graph still prints the header, both counts and a 40-character rule, each as its own
    // log line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"=== GRAPH ===\n", "n_nodes = 0\n", "n_leafs = 0\n",
                                                     std::string(40, '=') + "\n"}));
    for (int level : log.levels()) EXPECT_EQ(level, TESK_LOG_LEVEL_INFO);
}

TEST_F(Graphs, PrintSmallGraph) {
    // w is 4x3 and x is 4x3x2. Node lines show three dimensions and leaf lines two, as in the
    // expected text.
    tesk_tensor *w = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 3);
    tesk_set_param(w);
    tesk_tensor *x = tesk_set_name(tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 4, 3, 2), "x");
    tesk_tensor *y = node_of(ctx, TESK_OP_MUL_MAT, {x, w});
    // With gradient slots, a node that has a gradient is marked g.
    tesk_cgraph *g = tesk_new_graph_sized(ctx, 8, true);
    tesk_build_forward_expand(g, y);
    g->grads[slot_of(g, y)] = leaf();
    g->grads[slot_of(g, w)] = leaf();  // parameters show "x" whatever their gradient

    LogCapture log;
    tesk_graph_print(g);
    const std::vector<std::string> expected = {
        "=== GRAPH ===\n",
        "n_nodes = 2\n",
        " -   0: [     4,     3,     1]             NONE x\n",
        " -   1: [     4,     3,     2]          MUL_MAT g\n",
        "n_leafs = 1\n",
        " -   0: [     4,     3]     NONE                x\n",
        "========================================\n",
    };
    EXPECT_EQ(log.lines(), expected);

    // Without gradient slots only parameters are marked.
    tesk_cgraph *plain = tesk_new_graph_sized(ctx, 8, false);
    tesk_build_forward_expand(plain, y);
    log.clear();
    tesk_graph_print(plain);
    ASSERT_EQ(log.lines().size(), 7u);
    EXPECT_EQ(log.lines()[3], " -   1: [     4,     3,     2]          MUL_MAT  \n");
}

class DotExport : public Graphs {
  protected:
    void SetUp() override {
        Graphs::SetUp();
        // The seed and test name make the path unique per test and run. TearDown removes the file.
        path = (std::filesystem::temp_directory_path() /
                ("tesk-graph-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".dot"))
                   .string();
    }
    void TearDown() override {
        std::remove(path.c_str());
        Graphs::TearDown();
    }
    std::string path;
};

TEST_F(DotExport, GraphWithoutGradients) {
    tesk_tensor *a = leaf(3);
    tesk_tensor *b = tesk_set_name(leaf(5), "bias");
    tesk_tensor *c = node_of(ctx, TESK_OP_ADD, {a, b});
    // An f16 CPY node over c. It shows the type and the three-dimension shape in its label, and
    // the > in its symbol is escaped for the record label.
    tesk_tensor *d = tesk_new_tensor_3d(ctx, TESK_TYPE_F16, 2, 3, 4);
    d->op = TESK_OP_CPY;
    d->src[0] = c;
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, d);

    LogCapture log;
    // With no second graph every node is white and every leaf pink. Node and leaf boxes are all
    // written before any edge.
    tesk_graph_dump_dot(g, nullptr, path.c_str());
    // Node ids in the file are the tensor addresses in %p form.
    const std::string A = ptr_text(a), B = ptr_text(b), C = ptr_text(c), D = ptr_text(d);
    const std::string expected =
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = TB;\n"
        "  \"" +
        C +
        "\" [ style = filled; fillcolor = white; shape = record; label=\"node_0 (f32)|0 [3, 1] | <x>x+y\"; "
        "]\n"
        "  \"" +
        D +
        "\" [ style = filled; fillcolor = white; shape = record; label=\"node_1 (f16)|1 [2, 3, 4] | "
        "<x>x-\\>y\"; ]\n"
        "  \"" +
        A +
        "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>leaf_0 (f32)|CONST 0 [3, 1] | (#, "
        "#, #)\"; ]\n"
        "  \"" +
        B +
        "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>bias (f32)|CONST 1 [5, 1]\"; ]\n"
        "  \"" +
        A + "\" -> \"" + C +
        "\" [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
        "  \"" +
        B + "\" -> \"" + C +
        "\" [ arrowhead = vee; style = solid; label = \"src 1\"; ]\n"
        "  \"" +
        C + "\" -> \"" + D +
        "\" [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
        "}\n";
    EXPECT_EQ(read_file(path), expected);
    // On success the export logs exactly one line: a command to render and open the picture.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "tesk_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
}

TEST_F(DotExport, LeafWithoutDataAndUnnamedTensorsAndLeafSources) {
    // The true flag gives these tensors no data, so the leaf box below gets no extra field after
    // its shape, unlike leaf_0 in the previous test.
    tesk_init_params params = {64 * 1024, nullptr, true};
    tesk_context *meta = tesk_context_create(params);
    tesk_tensor *small = tesk_new_tensor_1d(meta, TESK_TYPE_I32, 2);
    tesk_tensor *n = node_of(meta, TESK_OP_SQR, {small});
    tesk_tensor *odd_leaf = tesk_new_tensor_1d(meta, TESK_TYPE_F32, 2);
    // A leaf with a leaf source adds no node, so building it passes the last-node check. Its edge
    // is written with only a src label.
    odd_leaf->src[3] = small;
    tesk_cgraph *g = tesk_new_graph_sized(meta, 8, false);
    tesk_build_forward_expand(g, n);
    tesk_build_forward_expand(g, odd_leaf);
    // Clearing n's name after building gives a label that starts straight at the type.
    tesk_set_name(n, "");

    tesk_graph_dump_dot(g, nullptr, path.c_str());
    const std::string text = read_file(path);
    EXPECT_NE(text.find("label=\"(i32)|0 [2, 1] | <x>x^2\"; ]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"<x>leaf_0 (i32)|CONST 0 [2, 1]\"; ]\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("  \"" + ptr_text(small) + "\" -> \"" + ptr_text(odd_leaf) + "\" [ label = \"src 3\"; ]\n"),
        std::string::npos)
        << text;
    tesk_context_free(meta);
}

TEST_F(DotExport, GradientsAreDrawnInsideTheirParents) {
    tesk_tensor *w = leaf();
    tesk_set_param(w);
    tesk_tensor *y = node_of(ctx, TESK_OP_SQR, {w});
    tesk_tensor *z = node_of(ctx, TESK_OP_SQRT, {y});
    // gy is a node that reads y and z. It is planted as the gradient of both.
    tesk_tensor *gy = node_of(ctx, TESK_OP_MUL, {y, z});  // the gradient of y, itself a node
    tesk_cgraph *g = tesk_new_graph_sized(ctx, 16, true);
    tesk_build_forward_expand(g, z);
    tesk_build_forward_expand(g, gy);
    g->grads[slot_of(g, y)] = gy;
    g->grads[slot_of(g, z)] = gy;  // only the first parent in node order counts

    tesk_cgraph *other = tesk_new_graph_sized(ctx, 16, false);
    // other lists z and w but not y, which decides the fill colours checked below.
    tesk_graph_add_node(other, z);
    tesk_graph_add_node(other, w);
    tesk_graph_dump_dot(g, other, path.c_str());
    const std::string text = read_file(path);
    const std::string W = ptr_text(w), Y = ptr_text(y), Z = ptr_text(z), GY = ptr_text(gy);

    // Parameters are yellow, nodes listed in the second graph green, and other nodes light blue.
    EXPECT_NE(text.find("\"" + W + "\" [ style = filled; fillcolor = yellow;"), std::string::npos);
    // y is not listed in `other`, z is.
    EXPECT_NE(text.find("\"" + Y + "\" [ style = filled; fillcolor = lightblue;"), std::string::npos);
    EXPECT_NE(text.find("\"" + Z + "\" [ style = filled; fillcolor = green;"), std::string::npos);
    // y's label gains a <g> field with gy's op, and gy gets no box of its own.
    EXPECT_NE(text.find("| <x>x^2 | <g>x*y\"; ]\n"), std::string::npos);
    EXPECT_EQ(text.find("\"" + GY + "\" ["), std::string::npos);  // no box of its own
    // gy's sources are drawn from its parent y, dashed.
    EXPECT_NE(
        text.find("\"" + Y + "\" -> \"" + Y + "\" [ arrowhead = empty; style = dashed; label = \"src 0\"; ]"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("\"" + Z + "\" -> \"" + Y + "\" [ arrowhead = empty; style = dashed; label = \"src 1\"; ]"),
        std::string::npos)
        << text;
    // Ordinary source edges stay solid with vee heads, even into a box that holds a gradient.
    EXPECT_NE(
        text.find("\"" + W + "\" -> \"" + Y + "\" [ arrowhead = vee; style = solid; label = \"src 0\"; ]"),
        std::string::npos);
}

TEST_F(DotExport, UnwritablePathIsReportedNotFatal) {
    tesk_tensor *c = node_of(ctx, TESK_OP_SQR, {leaf()});
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, c);
    // A file in a directory that does not exist cannot be created.
    const std::string bad =
        (std::filesystem::temp_directory_path() / "tesk-no-such-dir" / "x" / "g.dot").string();
    LogCapture log;
    tesk_graph_dump_dot(g, nullptr, bad.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    // The failure is logged at error level with the path, and the export returns instead of
    // aborting.
    EXPECT_EQ(log.lines()[0], "tesk_graph_dump_dot: failed to open " + bad + "\n");
    EXPECT_EQ(log.levels()[0], TESK_LOG_LEVEL_ERROR);
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// ---- fusion test -------------------------------------------------------------------------------

class Fusion : public Graphs {
  protected:
    void SetUp() override {
        Graphs::SetUp();
        // Nodes are built in the order n0, n1, n2. a is read by all three, and each node also
        // reads the one before.
        a = leaf();
        n0 = node_of(ctx, TESK_OP_UNARY, {a});
        n1 = node_of(ctx, TESK_OP_MUL, {n0, a});
        n2 = node_of(ctx, TESK_OP_ADD, {n1, a});
        g = tesk_new_graph_sized(ctx, 32, false);
    }
    // Forwards the node indices, their expected ops and the output indices, with their counts.
    bool can_fuse(std::vector<int> idxs, std::vector<tesk_op> ops, std::vector<int> outs) {
        return tesk_graph_can_fuse(g, idxs.data(), (int)idxs.size(), ops.data(), outs.data(),
                                   (int)outs.size());
    }
    tesk_tensor *a, *n0, *n1, *n2;
    tesk_cgraph *g;
};

TEST_F(Fusion, RunConsumedInsideIsFusable) {
    tesk_build_forward_expand(g, n2);
    EXPECT_TRUE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1}));
    EXPECT_TRUE(can_fuse({0, 1, 2}, {TESK_OP_UNARY, TESK_OP_MUL, TESK_OP_ADD}, {2}));
    // An empty run passes as long as an output index is given.
    EXPECT_TRUE(can_fuse({}, {}, {0}));
    EXPECT_FALSE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_ADD}, {1}));  // kind differs
    EXPECT_FALSE(can_fuse({0, 3}, {TESK_OP_UNARY, TESK_OP_MUL}, {1}));  // not a node
    // Index 1 names n1, and nothing outside the run reads n2, so the run passes.
    EXPECT_TRUE(can_fuse({1, 2}, {TESK_OP_MUL, TESK_OP_ADD}, {1}));     // n2 is read by nobody
    EXPECT_FALSE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {2}));  // n2 reads n1 outside the run
}

TEST_F(Fusion, OutsideReaderNeedsTheNodeListedAsOutput) {
    // reader is built last, so it sits at index 3, outside the run {0, 1}, and reads n0.
    tesk_tensor *reader = node_of(ctx, TESK_OP_SQR, {n0});
    tesk_build_forward_expand(g, n2);
    tesk_build_forward_expand(g, reader);
    EXPECT_FALSE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1}));
    // Listing n0 as an output allows its outside reader. The order of the outputs does not matter.
    EXPECT_TRUE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1, 0}));
    // The output search ends at the first index that is not a node.
    EXPECT_FALSE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1, 99, 0}));
}

TEST_F(Fusion, FlagsBlockFusion) {
    // Nodes listed without the compute flag cannot be fused.
    tesk_build_forward_expand_no_compute(g, n2);
    EXPECT_FALSE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1}));
    // Rebuilding sets the compute flags on the listed nodes, so the same run now passes.
    tesk_build_forward_expand(g, n2);
    EXPECT_TRUE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1}));
    // An output-flagged node must be among the listed outputs, even when nothing outside the run
    // reads it.
    tesk_set_output(n0);
    EXPECT_FALSE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {1}));
    EXPECT_TRUE(can_fuse({0, 1}, {TESK_OP_UNARY, TESK_OP_MUL}, {0, 1}));
    // A call with no outputs aborts instead of returning false.
    EXPECT_DEATH(tesk_graph_can_fuse(g, nullptr, 0, nullptr, nullptr, 0), "outputs && num_outputs > 0");
}

TEST_F(Fusion, ViewsMayOnlyAliasMemoryOfTheRun) {
    // pv views p's memory; q reads the view.
    tesk_tensor *p = node_of(ctx, TESK_OP_UNARY, {a});
    // A one-dimensional tensor with p's shape, made as a view into p's memory at offset 0.
    tesk_tensor *pv = tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, p->ne, p, 0);
    pv->op = TESK_OP_VIEW;
    pv->src[0] = p;
    tesk_tensor *q = node_of(ctx, TESK_OP_MUL, {pv, a});
    tesk_build_forward_expand(g, q);
    ASSERT_EQ(g->n_nodes, 3);
    // Nodes are p, pv and q in that order, so the run covers the view together with the tensor it
    // aliases.
    EXPECT_TRUE(can_fuse({0, 1, 2}, {TESK_OP_UNARY, TESK_OP_VIEW, TESK_OP_MUL}, {2}));
    // Without p in the run, pv aliases memory that has no weights buffer.
    EXPECT_FALSE(can_fuse({1, 2}, {TESK_OP_VIEW, TESK_OP_MUL}, {2}));
}

}  // namespace
