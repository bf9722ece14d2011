// Operation constructors of row gathering, soft-max, rotary embedding,
// convolution, pooling, resampling, sorting, attention, recurrences, custom
// operations, losses and optimizer steps: the nodes they record and the
// preconditions they refuse.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tesk-impl.h"

namespace {

// Checks, constructor by constructor, the graph node each operation builder records in a fresh
// context: result type, four sizes, operation kind, the sixteen 32-bit parameter words, the source
// slots and the name. Each table row pairs a deferred builder with an expected Node, and
// expect_node compares the two field by field, reading unlisted words as zero and sources past the
// list as null. Composite builders are checked by walking down their chain of sources to the
// im2col, product or permute beneath the result. Refused preconditions run as death tests, whose
// error output must contain the assertion report that failed() turns into an escaped regular
// expression. F gives the bit pattern a float has when it is stored in a parameter word.
int32_t F(float f) {
    int32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// The regex that matches the assertion report of a condition's text.
std::string failed(const std::string &condition) {
    // Builds a pattern that matches the report literally: each regular-expression metacharacter in
    // the full report text gets a backslash first, so a condition such as a->ne[2] == b->ne[1]
    // matches its own brackets instead of opening a character class.
    std::string re;
    // Iterates over the temporary built from the prefix, the condition and the suffix; the
    // range-for keeps that temporary alive until the loop ends.
    for (char ch : "TESK_ASSERT(" + condition + ") failed") {
        // Minus, greater-than, quotes, ampersands and percent signs are left as they are, because
        // outside brackets they have no special meaning in a pattern, and the conditions checked
        // below use only those besides the escaped set.
        if (strchr("\\.^$|()[]{}*+?", ch)) re += '\\';
        re += ch;
    }
    return re;
}

// What a constructor must have recorded. Words not listed must be zero,
// sources past the listed ones null.
struct Node {
    tesk_type type;
    std::array<int64_t, 4> ne;
    tesk_op op;
    // Parameter words by index, 0 to 15. A float parameter is given as its bit pattern through F,
    // and any index missing here must read zero.
    std::map<int, int32_t> words;
    // Expected sources in slot order; every slot past the size of this vector must be null.
    std::vector<const tesk_tensor *> src;
    // Nodes that view their operand are expected to carry the operand's name with " (view)"
    // appended; the other nodes here carry an empty name.
    std::string name;
};

// Compares one built tensor with its expectation under a trace that carries the label, so a
// failing row names itself in the test output.
void expect_node(const tesk_tensor *t, const Node &e, const std::string &label) {
    SCOPED_TRACE(label);
    // A null tensor ends only this helper through ASSERT_NE; the calling loop goes on with the
    // next row.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, e.type);
    for (int i = 0; i < 4; i++) EXPECT_EQ(t->ne[i], e.ne[i]) << "ne[" << i << "]";
    EXPECT_EQ(t->op, e.op) << tesk_op_name(t->op);
    // All sixteen int32 words are compared, so a constructor that writes a stray value into an
    // unlisted word fails here.
    for (int i = 0; i < 16; i++) {
        const auto it = e.words.find(i);
        EXPECT_EQ(t->op_params[i], it == e.words.end() ? 0 : it->second) << "word " << i;
    }
    // Every slot up to TESK_MAX_SRC is checked, not only the listed ones, so an extra operand left
    // in a high slot is caught.
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        const tesk_tensor *want = i < (int)e.src.size() ? e.src[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }
    EXPECT_STREQ(t->name, e.name.c_str());
}

// Fixture that gives each test its own context; every tensor and node a test makes comes from that
// context and goes away with it in TearDown.
class OpsCtorB : public ::testing::Test {
  protected:
    void SetUp() override {
        tesk_init_params params = {16 * 1024 * 1024, nullptr, true};
        ctx = tesk_context_create(params);
    }
    void TearDown() override { tesk_context_free(ctx); }

    // Makes a named tensor whose rank is the number of sizes given, with the remaining axes left
    // at 1, so T(type, {7}, name) is a vector of 7. At most four sizes fit, since they are written
    // into a fixed array of four.
    tesk_tensor *T(tesk_type type, std::initializer_list<int64_t> sizes, const char *name) {
        int64_t ne[4] = {1, 1, 1, 1};
        int n = 0;
        for (int64_t s : sizes) ne[n++] = s;
        tesk_tensor *t = tesk_new_tensor(ctx, type, n, ne);
        tesk_set_name(t, name);
        return t;
    }

    tesk_context *ctx = nullptr;
};

// One table entry: a label for the trace, a builder run only when the table is walked, and the
// node that builder must produce.
struct Row {
    const char *label;
    // Deferred so that each row builds its node inside the checking loop, in table order, from
    // tensors made before the table.
    std::function<tesk_tensor *()> build;
    Node expect;
};

// ---- the speech graphs' constructors ---------------------------------------------------------

// The encoder stem: [3000, 80] mel frames through two width-3 convolutions, the
// second with stride 2, as im2col into half floats and one matrix product each.
TEST_F(OpsCtorB, SpeechConvolutionStem) {
    // A spectrogram laid out as 3000 positions of 80 channels, with two F16 kernels of width 3: 80
    // to 384 channels and 384 to 384.
    tesk_tensor *mel = T(TESK_TYPE_F32, {3000, 80}, "mel");
    tesk_tensor *w1 = T(TESK_TYPE_F16, {3, 80, 384}, "conv1.weight");
    tesk_tensor *w2 = T(TESK_TYPE_F16, {3, 384, 384}, "conv2.weight");

    // Stride 1 and dilation 1; half padding of a width-3 kernel is 1, so the width stays (3000 + 2
    // - 2 - 1) / 1 + 1 = 3000.
    tesk_tensor *c1 = tesk_conv_1d_half_pad(ctx, w1, mel, 1, 1);
    // The composite ends in a reshape that turns the [3000, 384] product into the result shape
    // with unit outer axes.
    ASSERT_EQ(c1->op, TESK_OP_RESHAPE);
    EXPECT_EQ(c1->type, TESK_TYPE_F32);
    EXPECT_EQ(c1->ne[0], 3000);
    EXPECT_EQ(c1->ne[1], 384);
    EXPECT_EQ(c1->ne[2], 1);
    EXPECT_EQ(c1->ne[3], 1);
    EXPECT_TRUE(tesk_is_contiguous(c1));

    const tesk_tensor *product = c1->src[0];
    ASSERT_EQ(product->op, TESK_OP_MUL_MAT);
    EXPECT_EQ(product->ne[0], 3000);
    EXPECT_EQ(product->ne[1], 384);

    // The product's first operand is the column matrix, the second the kernel, both as 2-D reshapes.
    const tesk_tensor *cols2d = product->src[0];
    const tesk_tensor *kernel = product->src[1];
    EXPECT_EQ(cols2d->op, TESK_OP_RESHAPE);
    // Each column gathers kernel width times input channels, 3 x 80 = 240 values, and there is one
    // column per output position.
    EXPECT_EQ(cols2d->ne[0], 240);
    EXPECT_EQ(cols2d->ne[1], 3000);
    EXPECT_EQ(kernel->op, TESK_OP_RESHAPE);
    // The kernel reshape flattens w1's [3, 80, 384] into [240, 384], so it lines up with the
    // columns along the 240 axis.
    EXPECT_EQ(kernel->src[0], w1);
    EXPECT_EQ(kernel->ne[0], 240);
    EXPECT_EQ(kernel->ne[1], 384);
    // The im2col holds half floats; its words record stride 1 in word 0, padding 1 in word 2 and
    // dilation 1 in word 4, while the second-axis words and the 2-D flag in word 6 stay zero for a
    // 1-D convolution.
    expect_node(cols2d->src[0],
                {TESK_TYPE_F16, {240, 3000, 1, 1}, TESK_OP_IM2COL, {{0, 1}, {2, 1}, {4, 1}}, {w1, mel}, ""},
                "im2col of the first convolution");

    // Stride 2 halves the positions: (3000 + 2 - 2 - 1) / 2 + 1.
    tesk_tensor *x = tesk_reshape_2d(ctx, c1, 3000, 384);
    // The second convolution gets c1 as a plain [positions, channels] matrix whose 384 channels
    // match w2's input channels.
    tesk_tensor *c2 = tesk_conv_1d_half_pad(ctx, w2, x, 2, 1);
    EXPECT_EQ(c2->ne[0], 1500);
    EXPECT_EQ(c2->ne[1], 384);
    EXPECT_EQ(c2->ne[2], 1);
    EXPECT_EQ(c2->ne[3], 1);
    // Three sources down from the result is the im2col again, beneath the same reshape, product
    // and reshape chain; each column now holds 3 x 384 = 1152 values, and word 0 holds stride 2.
    expect_node(c2->src[0]->src[0]->src[0],
                {TESK_TYPE_F16, {1152, 1500, 1, 1}, TESK_OP_IM2COL, {{0, 2}, {2, 1}, {4, 1}}, {w2, x}, ""},
                "im2col of the strided convolution");
}

// Row gathering, soft-max with a mask and fused attention as the decoder and
// encoder graphs build them.
TEST_F(OpsCtorB, SpeechAttentionNodes) {
    // A Q4_0 table of 51865 rows of 384; the rows gathered from it come out as F32, while the I32
    // table below keeps its type.
    tesk_tensor *emb = T(TESK_TYPE_Q4_0, {384, 51865}, "token_embedding");
    tesk_tensor *tokens = T(TESK_TYPE_I32, {7}, "tokens");
    tesk_tensor *table = T(TESK_TYPE_I32, {4, 10}, "table");
    tesk_tensor *scores = T(TESK_TYPE_F32, {1500, 1500}, "kq");
    tesk_tensor *mask16 = T(TESK_TYPE_F16, {1500, 1504}, "kq_mask");
    // q has 8 heads of 64 for 10 queries and k and v have 2 heads over 100 keys, so every 4 query
    // heads share one key head; the F16 mask spans 100 keys by 10 queries.
    tesk_tensor *q = T(TESK_TYPE_F32, {64, 10, 8, 1}, "q");
    tesk_tensor *k = T(TESK_TYPE_F16, {64, 100, 2, 1}, "k");
    tesk_tensor *v = T(TESK_TYPE_F16, {64, 100, 2, 1}, "v");
    tesk_tensor *famask = T(TESK_TYPE_F16, {100, 10}, "fa_mask");

    // Soft-max stores the scale in word 0 and the slope bias in word 1, and a zero value reads as
    // a zero word; a null mask leaves source 1 empty. Fused attention gives [64, 8, 10, 1], head
    // size, heads and queries, with scale, slope bias and soft cap in words 0 to 2. The in-place
    // soft-max is a view named after scores.
    const std::vector<Row> rows = {
        {"get_rows of a quantized table gives floats",
         [&] { return tesk_get_rows(ctx, emb, tokens); },
         {TESK_TYPE_F32, {384, 7, 1, 1}, TESK_OP_GET_ROWS, {}, {emb, tokens}, ""}},
        {"get_rows of an integer table stays integer",
         [&] { return tesk_get_rows(ctx, table, tokens); },
         {TESK_TYPE_I32, {4, 7, 1, 1}, TESK_OP_GET_ROWS, {}, {table, tokens}, ""}},
        {"soft_max_ext with a padded mask",
         [&] { return tesk_soft_max_ext(ctx, scores, mask16, 0.125f, 0.0f); },
         {TESK_TYPE_F32, {1500, 1500, 1, 1}, TESK_OP_SOFT_MAX, {{0, F(0.125f)}}, {scores, mask16}, ""}},
        {"soft_max_ext with slopes",
         [&] { return tesk_soft_max_ext(ctx, scores, mask16, 1.0f, 8.0f); },
         {TESK_TYPE_F32,
          {1500, 1500, 1, 1},
          TESK_OP_SOFT_MAX,
          {{0, F(1.0f)}, {1, F(8.0f)}},
          {scores, mask16},
          ""}},
        {"soft_max_ext without mask",
         [&] { return tesk_soft_max_ext(ctx, scores, nullptr, 0.5f, 0.0f); },
         {TESK_TYPE_F32, {1500, 1500, 1, 1}, TESK_OP_SOFT_MAX, {{0, F(0.5f)}}, {scores}, ""}},
        {"soft_max_ext_inplace",
         [&] { return tesk_soft_max_ext_inplace(ctx, scores, mask16, 0.5f, 0.0f); },
         {TESK_TYPE_F32,
          {1500, 1500, 1, 1},
          TESK_OP_SOFT_MAX,
          {{0, F(0.5f)}},
          {scores, mask16},
          "kq (view)"}},
        {"flash_attn_ext shares key heads",
         [&] { return tesk_flash_attn_ext(ctx, q, k, v, famask, 0.125f, 0.0f, 0.0f); },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_FLASH_ATTN_EXT, {{0, F(0.125f)}}, {q, k, v, famask}, ""}},
        {"flash_attn_ext without mask, with soft cap",
         [&] { return tesk_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 30.0f); },
         {TESK_TYPE_F32,
          {64, 8, 10, 1},
          TESK_OP_FLASH_ATTN_EXT,
          {{0, F(1.0f)}, {2, F(30.0f)}},
          {q, k, v},
          ""}},
    };
    for (const Row &r : rows) expect_node(r.build(), r.expect, r.label);

    // Precision and key-count bound go to words 3 and 4; the generic setter reaches word 3 too.
    tesk_tensor *fa = tesk_flash_attn_ext(ctx, q, k, v, famask, 0.125f, 0.5f, 0.0f);
    // A fresh attention node reads precision 0 from word 3, and the value the setter stores is
    // read back from that same word.
    EXPECT_EQ(tesk_flash_attn_ext_get_prec(fa), 0);
    tesk_flash_attn_ext_set_prec(fa, 10);
    EXPECT_EQ(tesk_flash_attn_ext_get_prec(fa), 10);
    // The bound 96 goes to word 4; because this node was built with slope bias 0.5, word 1 is set
    // too.
    tesk_flash_attn_ext_set_n_kv_max(fa, 96);
    expect_node(fa,
                {TESK_TYPE_F32,
                 {64, 8, 10, 1},
                 TESK_OP_FLASH_ATTN_EXT,
                 {{0, F(0.125f)}, {1, F(0.5f)}, {3, 10}, {4, 96}},
                 {q, k, v, famask},
                 ""},
                "flash_attn_ext after its setters");
    // The generic precision setter reports true for this node and writes 0 back into word 3.
    EXPECT_TRUE(tesk_set_op_prec(fa, 0));
    EXPECT_EQ(tesk_flash_attn_ext_get_prec(fa), 0);

    // Both precision accessors refuse any node that is not fused attention; here the node is a
    // plain leaf tensor.
    EXPECT_DEATH(tesk_flash_attn_ext_set_prec(scores, 10), failed("a->op == TESK_OP_FLASH_ATTN_EXT"));
    EXPECT_DEATH(tesk_flash_attn_ext_get_prec(scores), failed("a->op == TESK_OP_FLASH_ATTN_EXT"));
    // A negative key-count bound is refused, while 96 above was accepted.
    EXPECT_DEATH(tesk_flash_attn_ext_set_n_kv_max(fa, -1), failed("n_kv_max >= 0"));
}

// Sinks sit in a source slot that other operations use for their own operands:
// clearing them must leave every node but a soft-max or attention node alone.
TEST_F(OpsCtorB, SinksTouchOnlyTheirOwnNode) {
    // Scores with 4 heads on axis 2, so a sink tensor must hold exactly 4 F32 values.
    tesk_tensor *scores = T(TESK_TYPE_F32, {16, 10, 4}, "kq");
    tesk_tensor *sinks = T(TESK_TYPE_F32, {4}, "sinks");
    tesk_tensor *sm = tesk_soft_max_ext(ctx, scores, nullptr, 1.0f, 0.0f);
    // The sinks go into source slot 2 of the soft-max node.
    tesk_soft_max_add_sinks(sm, sinks);
    EXPECT_EQ(sm->src[2], sinks);
    // A second addition is refused while slot 2 is occupied.
    EXPECT_DEATH(tesk_soft_max_add_sinks(sm, sinks), failed("a->src[2] == NULL"));
    // A null argument clears slot 2 and leaves the scores in slot 0.
    tesk_soft_max_add_sinks(sm, nullptr);
    EXPECT_EQ(sm->src[2], nullptr);
    EXPECT_EQ(sm->src[0], scores);

    // A rotary node keeps its frequency factors in source 2.
    tesk_tensor *x = T(TESK_TYPE_F32, {64, 8, 10}, "x");
    tesk_tensor *pos = T(TESK_TYPE_I32, {10}, "pos");
    tesk_tensor *factors = T(TESK_TYPE_F32, {32}, "factors");
    tesk_tensor *rope =
        tesk_rope_ext(ctx, x, pos, factors, 64, 2, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // On a rotary node a null argument does nothing, so the frequency factors in slot 2 remain;
    // only a non-null argument makes the setter check the node kind.
    tesk_soft_max_add_sinks(rope, nullptr);
    EXPECT_EQ(rope->src[2], factors);
    EXPECT_DEATH(tesk_soft_max_add_sinks(rope, sinks), failed("a->op == TESK_OP_SOFT_MAX"));

    tesk_tensor *q = T(TESK_TYPE_F32, {64, 10, 8, 1}, "q");
    tesk_tensor *k = T(TESK_TYPE_F16, {64, 100, 2, 1}, "k");
    tesk_tensor *v = T(TESK_TYPE_F16, {64, 100, 2, 1}, "v");
    tesk_tensor *head_sinks = T(TESK_TYPE_F32, {8}, "head_sinks");
    // Attention sinks go to slot 4, one value per query head, 8 here.
    tesk_tensor *fa = tesk_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    tesk_flash_attn_ext_add_sinks(fa, head_sinks);
    EXPECT_EQ(fa->src[4], head_sinks);
    EXPECT_DEATH(tesk_flash_attn_ext_add_sinks(fa, head_sinks), failed("a->src[4] == NULL"));
    tesk_flash_attn_ext_add_sinks(fa, nullptr);
    EXPECT_EQ(fa->src[4], nullptr);
    EXPECT_EQ(fa->src[2], v);

    // A recurrence keeps its decay in source 4.
    tesk_tensor *rk = T(TESK_TYPE_F32, {64, 4, 10}, "k6");
    tesk_tensor *td = T(TESK_TYPE_F32, {64, 4, 10}, "td");
    tesk_tensor *tf = T(TESK_TYPE_F32, {64, 4}, "tf");
    tesk_tensor *state = T(TESK_TYPE_F32, {64 * 64 * 4, 2}, "state");
    // One [64, 4, 10] tensor serves as the first three operands; only the decay td in slot 4
    // matters for this check.
    tesk_tensor *wkv = tesk_rwkv_wkv6(ctx, rk, rk, rk, tf, td, state);
    // Clearing through the attention setter with null leaves the recurrence's slot 4 as it was.
    tesk_flash_attn_ext_add_sinks(wkv, nullptr);
    EXPECT_EQ(wkv->src[4], td);
    tesk_flash_attn_ext_add_sinks(scores, nullptr);  // no source 4 at all: nothing happens
    EXPECT_EQ(scores->src[4], nullptr);

    tesk_tensor *wrong_count = T(TESK_TYPE_F32, {3}, "sinks3");
    tesk_tensor *wrong_type = T(TESK_TYPE_F16, {4}, "sinks16");
    tesk_tensor *sm2 = tesk_soft_max(ctx, scores);
    // wrong_count has 3 values against 4 heads and wrong_type is F16. Each death test runs in a
    // child process, so sm2 still has no sinks when the next call is made.
    EXPECT_DEATH(tesk_soft_max_add_sinks(sm2, wrong_count), failed("a->src[0]->ne[2] == sinks->ne[0]"));
    EXPECT_DEATH(tesk_soft_max_add_sinks(sm2, wrong_type), failed("sinks->type == TESK_TYPE_F32"));
    tesk_tensor *fa2 = tesk_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    EXPECT_DEATH(tesk_flash_attn_ext_add_sinks(fa2, wrong_count), failed("a->src[0]->ne[2] == sinks->ne[0]"));
    // The attention setter rejects a soft-max node when given a non-null argument.
    EXPECT_DEATH(tesk_flash_attn_ext_add_sinks(sm2, head_sinks), failed("a->op == TESK_OP_FLASH_ATTN_EXT"));
}

// ---- node tables per family --------------------------------------------------------------

TEST_F(OpsCtorB, RowsMasksSoftMaxAndRotaryNodes) {
    // a is [8, 10, 3, 2]; idx3 picks 5 rows in each of 3 x 2 planes, matching a's two outer axes.
    tesk_tensor *a = T(TESK_TYPE_F32, {8, 10, 3, 2}, "a");
    tesk_tensor *idx3 = T(TESK_TYPE_I32, {5, 3, 2}, "idx3");
    tesk_tensor *idx = T(TESK_TYPE_I32, {7}, "idx");
    tesk_tensor *grad = T(TESK_TYPE_F32, {8, 7}, "grad");
    tesk_tensor *shape = T(TESK_TYPE_F32, {8, 100}, "shape");
    // An F16 cache of 100 rows of 8 in 3 planes; rows holds 5 new F32 rows per plane, addressed by
    // ids64 as [5, 3] or by ids1, whose single plane serves all 3 planes.
    tesk_tensor *cache = T(TESK_TYPE_F16, {8, 100, 3}, "cache");
    tesk_tensor *rows = T(TESK_TYPE_F32, {8, 5, 3}, "rows");
    tesk_tensor *ids64 = T(TESK_TYPE_I64, {5, 3}, "ids64");
    tesk_tensor *ids1 = T(TESK_TYPE_I32, {5, 1}, "ids1");
    tesk_tensor *vec = T(TESK_TYPE_F32, {5, 1, 2}, "vec");
    tesk_tensor *m = T(TESK_TYPE_F32, {6, 6, 2}, "m");
    tesk_tensor *y = T(TESK_TYPE_F32, {6, 6, 2}, "y");
    tesk_tensor *x = T(TESK_TYPE_F32, {64, 8, 10}, "x");
    tesk_tensor *pos = T(TESK_TYPE_I32, {10}, "pos");
    tesk_tensor *pos4 = T(TESK_TYPE_I32, {40}, "pos4");
    tesk_tensor *ff = T(TESK_TYPE_F32, {32}, "ff");
    // Section sizes for the multi-section rotary mode; the fourth is 0, so word 14 stays zero.
    const int sections[4] = {16, 24, 24, 0};

    // Words of tesk_rope(ctx, x, pos, 64, 2): 64 dimensions in word 1, mode 2 in word 2, and the
    // defaults base 10000, scale 1 and factor 1 in words 5, 6 and 8; the context length in word 4,
    // the extension factor in word 7 and the ramp words 9 and 10 all stay zero.
    const std::map<int, int32_t> rope_defaults = {
        {1, 64}, {2, 2}, {5, F(10000.0f)}, {6, F(1.0f)}, {8, F(1.0f)}};
    // The extended builders store their arguments in call order: dimensions, mode, context length
    // 4096 in word 4, then base, scale, extension factor, attention factor and the two ramp values
    // in words 5 to 10, while word 3 stays zero.
    const std::map<int, int32_t> rope_ext_words = {{1, 64},           {2, 0},        {4, 4096},
                                                   {5, F(500000.0f)}, {6, F(0.25f)}, {7, F(1.0f)},
                                                   {8, F(0.9f)},      {9, F(32.0f)}, {10, F(1.0f)}};
    // Mode 8 carries the multi-section bit, so the first three section sizes land in words 11 to
    // 13.
    std::map<int, int32_t> rope_multi_words = {{1, 64},      {2, 8},   {5, F(10000.0f)}, {6, F(1.0f)},
                                               {8, F(1.0f)}, {11, 16}, {12, 24},         {13, 24}};

    // get_rows keeps a's width 8 and takes the index shape [5, 3, 2]. get_rows_back takes the [8,
    // 100] shape of its third argument but records only the gradient and the indices as sources.
    // set_rows returns a view of the cache whose sources are rows, indices and cache, in that
    // order. diag turns each of the 2 planes' 5-vectors into a 5 x 5 matrix.
    const std::vector<Row> table = {
        {"get_rows over planes",
         [&] { return tesk_get_rows(ctx, a, idx3); },
         {TESK_TYPE_F32, {8, 5, 3, 2}, TESK_OP_GET_ROWS, {}, {a, idx3}, ""}},
        {"get_rows_back",
         [&] { return tesk_get_rows_back(ctx, grad, idx, shape); },
         {TESK_TYPE_F32, {8, 100, 1, 1}, TESK_OP_GET_ROWS_BACK, {}, {grad, idx}, ""}},
        {"set_rows with 64-bit indices",
         [&] { return tesk_set_rows(ctx, cache, rows, ids64); },
         {TESK_TYPE_F16, {8, 100, 3, 1}, TESK_OP_SET_ROWS, {}, {rows, ids64, cache}, "cache (view)"}},
        {"set_rows with indices repeated over planes",
         [&] { return tesk_set_rows(ctx, cache, rows, ids1); },
         {TESK_TYPE_F16, {8, 100, 3, 1}, TESK_OP_SET_ROWS, {}, {rows, ids1, cache}, "cache (view)"}},
        {"diag",
         [&] { return tesk_diag(ctx, vec); },
         {TESK_TYPE_F32, {5, 5, 2, 1}, TESK_OP_DIAG, {}, {vec}, ""}},
        {"diag_mask_inf",
         [&] { return tesk_diag_mask_inf(ctx, m, 3); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_DIAG_MASK_INF, {{0, 3}}, {m}, ""}},
        {"diag_mask_inf_inplace",
         [&] { return tesk_diag_mask_inf_inplace(ctx, m, 3); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_DIAG_MASK_INF, {{0, 3}}, {m}, "m (view)"}},
        {"diag_mask_zero",
         [&] { return tesk_diag_mask_zero(ctx, m, -1); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_DIAG_MASK_ZERO, {{0, -1}}, {m}, ""}},
        {"diag_mask_zero_impl in place",
         [&] { return tesk_diag_mask_zero_impl(ctx, m, 2, true); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_DIAG_MASK_ZERO, {{0, 2}}, {m}, "m (view)"}},
        {"clamp",
         [&] { return tesk_clamp(ctx, m, -1.0f, 2.0f); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_CLAMP, {{0, F(-1.0f)}, {1, F(2.0f)}}, {m}, ""}},
        {"clamp_inplace",
         [&] { return tesk_clamp_inplace(ctx, m, 0.0f, 6.0f); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_CLAMP, {{1, F(6.0f)}}, {m}, "m (view)"}},
        {"soft_max",
         [&] { return tesk_soft_max(ctx, m); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_SOFT_MAX, {{0, F(1.0f)}}, {m}, ""}},
        {"soft_max_inplace",
         [&] { return tesk_soft_max_inplace(ctx, m); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_SOFT_MAX, {{0, F(1.0f)}}, {m}, "m (view)"}},
        {"soft_max_ext_back",
         [&] { return tesk_soft_max_ext_back(ctx, m, y, 0.5f, 2.0f); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_SOFT_MAX_BACK, {{0, F(0.5f)}, {1, F(2.0f)}}, {m, y}, ""}},
        {"soft_max_ext_back_inplace",
         [&] { return tesk_soft_max_ext_back_inplace(ctx, m, y, 0.5f, 0.0f); },
         {TESK_TYPE_F32, {6, 6, 2, 1}, TESK_OP_SOFT_MAX_BACK, {{0, F(0.5f)}}, {m, y}, "m (view)"}},
        {"rope with defaults",
         [&] { return tesk_rope(ctx, x, pos, 64, 2); },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_defaults, {x, pos}, ""}},
        {"rope_inplace",
         [&] { return tesk_rope_inplace(ctx, x, pos, 64, 2); },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_defaults, {x, pos}, "x (view)"}},
        {"rope_ext with factors",
         [&] {
             // Passing ff makes it the third source; the words match those of the factorless
             // builders further down.
             return tesk_rope_ext(ctx, x, pos, ff, 64, 0, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_ext_words, {x, pos, ff}, ""}},
        {"rope_ext_inplace",
         [&] {
             return tesk_rope_ext_inplace(ctx, x, pos, ff, 64, 0, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f,
                                          1.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_ext_words, {x, pos, ff}, "x (view)"}},
        {"rope_ext_no_factors",
         [&] {
             return tesk_rope_ext_no_factors(ctx, x, pos, 64, 0, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f,
                                             1.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_ext_words, {x, pos}, ""}},
        {"rope_ext_no_factors_inplace",
         [&] {
             return tesk_rope_ext_no_factors_inplace(ctx, x, pos, 64, 0, 4096, 500000.0f, 0.25f, 1.0f, 0.9f,
                                                     32.0f, 1.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_ext_words, {x, pos}, "x (view)"}},
        {"rope_ext_back differs only in kind",
         [&] {
             // The backward form records the same words and sources and differs only in its
             // ROPE_BACK kind.
             return tesk_rope_ext_back(ctx, x, pos, ff, 64, 0, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f,
                                       1.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE_BACK, rope_ext_words, {x, pos, ff}, ""}},
        {"rope_multi stores the sections",
         [&] {
             // pos4 holds 40 positions, four for each of the 10 tokens on x's axis 2, as the
             // multi-section mode requires; a null factor tensor leaves slot 2 empty.
             return tesk_rope_multi(ctx, x, pos4, nullptr, 64, sections, 8, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                                    0.0f, 0.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_multi_words, {x, pos4}, ""}},
        {"rope_multi_inplace",
         [&] {
             return tesk_rope_multi_inplace(ctx, x, pos4, ff, 64, sections, 8, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                                            0.0f, 0.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_multi_words, {x, pos4, ff}, "x (view)"}},
        {"rope_multi_back",
         [&] {
             return tesk_rope_multi_back(ctx, x, pos4, nullptr, 64, sections, 8, 0, 10000.0f, 1.0f, 0.0f,
                                         1.0f, 0.0f, 0.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE_BACK, rope_multi_words, {x, pos4}, ""}},
        {"rope_multi without the multi-section bit leaves the sections out",
         [&] {
             // Mode 2 lacks the multi-section bit, so the 10 plain positions pass and the node
             // equals what tesk_rope gives for the same dimensions and mode.
             return tesk_rope_multi(ctx, x, pos, nullptr, 64, sections, 2, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                                    0.0f, 0.0f);
         },
         {TESK_TYPE_F32, {64, 8, 10, 1}, TESK_OP_ROPE, rope_defaults, {x, pos}, ""}},
    };
    for (const Row &r : table) expect_node(r.build(), r.expect, r.label);

    // In-place results view their operand's data with its strides.
    tesk_tensor *inplace = tesk_soft_max_inplace(ctx, m);
    // The in-place node's view_src is m itself, and its byte strides equal m's.
    EXPECT_EQ(inplace->view_src, m);
    EXPECT_TRUE(tesk_are_same_stride(inplace, m));

    // The starting offset goes into word 15 of rotary nodes only.
    tesk_tensor *r = tesk_rope(ctx, x, pos, 32, 2);
    // The setter returns the node it was given, so it can wrap a builder call directly.
    EXPECT_EQ(tesk_rope_set_n_offs(r, 16), r);
    EXPECT_EQ(r->op_params[15], 16);
    // A backward rotary node accepts the offset too.
    tesk_tensor *rb =
        tesk_rope_ext_back(ctx, x, pos, nullptr, 32, 2, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    tesk_rope_set_n_offs(rb, 8);
    EXPECT_EQ(rb->op_params[15], 8);
    // Vision mode with 40 positions; its offset setter refuses a negative offset with the sign
    // test and any other offset with the mode test, so the sign is tested first.
    tesk_tensor *vision =
        tesk_rope_multi(ctx, x, pos4, nullptr, 32, sections, TESK_ROPE_TYPE_VISION, 0, 1e4f, 1, 0, 1, 0, 0);
    EXPECT_DEATH(tesk_rope_set_n_offs(vision, -2), failed("n_offs >= 0"));
    EXPECT_DEATH(tesk_rope_set_n_offs(vision, 4), failed("mode != TESK_ROPE_TYPE_VISION"));
    // A soft-max node is neither rotary kind and is refused.
    EXPECT_DEATH(tesk_rope_set_n_offs(m, 4), failed("a->op == TESK_OP_ROPE || a->op == TESK_OP_ROPE_BACK"));
}

TEST_F(OpsCtorB, RopeCorrectionDims) {
    // Each case gives the rotated dimensions, the fast and slow ramp values in that order, and the
    // expected low and high results for a context of 4096 and base 10000; with both ramps at 0 the
    // low end is infinite and the high end is n_dims - 1 = 127.
    struct {
        int n_dims;
        float ramp_fast, ramp_slow;
        float lo, hi;
    } cases[] = {
        {128, 32.0f, 1.0f, 20.0f, 46.0f},
        {64, 32.0f, 1.0f, 10.0f, 23.0f},
        {128, 0.0f, 0.0f, INFINITY, 127.0f},  // the defaults switch the ramp off
    };
    // Both outputs start at -1, so a result left unwritten would show as a mismatch.
    for (const auto &c : cases) {
        float dims[2] = {-1.0f, -1.0f};
        tesk_rope_correction_dims(c.n_dims, 4096, 10000.0f, c.ramp_fast, c.ramp_slow, dims);
        EXPECT_EQ(dims[0], c.lo) << c.n_dims << " " << c.ramp_fast;
        EXPECT_EQ(dims[1], c.hi) << c.n_dims << " " << c.ramp_slow;
    }
    // The range is clamped to the rotated dimensions.
    float dims[2];
    // Extreme ramp values push the range past both ends, and the results are held at 0 and n_dims
    // - 1 = 15.
    tesk_rope_correction_dims(16, 4096, 10000.0f, 10000.0f, 1e-9f, dims);
    EXPECT_EQ(dims[0], 0.0f);
    EXPECT_EQ(dims[1], 15.0f);
}

// In the pooling rows, width 4 with window 2 and stride 2 gives 2, and window 3, stride 1, padding
// 1 gives 4. For pool_2d the padding of 0.5 on both sides adds 1, so (10 + 1 - 3) / 2 + 1 = 5 and
// (12 + 1 - 3) / 2 + 1 = 6, while padding words 5 and 6 hold the truncated value 0. pool_2d_back
// stores 1.7 as 1.
TEST_F(OpsCtorB, Im2colConvolutionAndPoolingNodes) {
    tesk_tensor *k2 = T(TESK_TYPE_F16, {3, 3, 4, 8}, "k2");
    tesk_tensor *img = T(TESK_TYPE_F32, {10, 12, 4, 2}, "img");
    tesk_tensor *k1 = T(TESK_TYPE_F16, {3, 80, 384}, "k1");
    tesk_tensor *mel = T(TESK_TYPE_F32, {3000, 80}, "mel");
    tesk_tensor *k3 = T(TESK_TYPE_F16, {3, 3, 3, 32}, "k3");
    tesk_tensor *vol = T(TESK_TYPE_F32, {10, 10, 10, 8}, "vol");
    tesk_tensor *cols = T(TESK_TYPE_F32, {12, 5}, "cols");
    tesk_tensor *kt = T(TESK_TYPE_F32, {3, 6, 4}, "kt");
    tesk_tensor *sig = T(TESK_TYPE_F32, {20, 4}, "sig");
    // A depthwise kernel: 3 x 3 taps, one input channel, and 4 channels to match img's 4.
    tesk_tensor *kdw = T(TESK_TYPE_F32, {3, 3, 1, 4}, "kdw");
    tesk_tensor *kt2 = T(TESK_TYPE_F32, {3, 3, 5, 4}, "kt2");
    tesk_tensor *img2 = T(TESK_TYPE_F32, {6, 7, 4, 2}, "img2");
    tesk_tensor *seq = T(TESK_TYPE_F32, {4, 3}, "seq");
    tesk_tensor *short_seq = T(TESK_TYPE_F32, {3, 3}, "short_seq");
    tesk_tensor *g = T(TESK_TYPE_F32, {5, 6, 4, 2}, "g");
    // The image shape im2col_back must rebuild, equal to img's [10, 12, 4, 2].
    const int64_t back_ne[4] = {10, 12, 4, 2};

    // im2col stores s0, s1, p0, p1, d0 and d1 in words 0 to 5 and the 2-D flag in word 6. In the
    // first row each column holds 3 x 3 x 4 = 36 values, and an unpadded 3 x 3 window over 10 x 12
    // gives 8 x 10 positions per image. The 3-D form holds 27 x 4 = 108 values per column over an
    // [8, 8, 16] grid, 16 being 8 depth positions for each of vol's 8 / 4 = 2 batches, with the
    // channel count 4 in word 9.
    const std::vector<Row> table = {
        {"im2col 2-D",
         [&] { return tesk_im2col(ctx, k2, img, 1, 1, 0, 0, 1, 1, true, TESK_TYPE_F16); },
         {TESK_TYPE_F16,
          {36, 8, 10, 2},
          TESK_OP_IM2COL,
          {{0, 1}, {1, 1}, {4, 1}, {5, 1}, {6, 1}},
          {k2, img},
          ""}},
        {"im2col 2-D padded, strided, dilated",
         [&] { return tesk_im2col(ctx, k2, img, 2, 3, 1, 2, 1, 2, true, TESK_TYPE_F32); },
         // OW = (10 + 2 - 2 - 1) / 2 + 1 = 5, OH = (12 + 4 - 4 - 1) / 3 + 1 = 4
         {TESK_TYPE_F32,
          {36, 5, 4, 2},
          TESK_OP_IM2COL,
          {{0, 2}, {1, 3}, {2, 1}, {3, 2}, {4, 1}, {5, 2}, {6, 1}},
          {k2, img},
          ""}},
        {"im2col 1-D stores the unused second-axis words",
         [&] { return tesk_im2col(ctx, k1, mel, 1, 7, 1, 9, 1, 5, false, TESK_TYPE_F32); },
         {TESK_TYPE_F32,
          {240, 3000, 1, 1},
          TESK_OP_IM2COL,
          {{0, 1}, {1, 7}, {2, 1}, {3, 9}, {4, 1}, {5, 5}},
          {k1, mel},
          ""}},
        {"im2col 1-D truncating division",
         [&] { return tesk_im2col(ctx, seq, short_seq, 2, 0, 0, 0, 1, 0, false, TESK_TYPE_F32); },
         // a [4, 3] on b [3, 3]: (3 - 3 - 1) / 2 + 1 = 0 + 1
         {TESK_TYPE_F32, {12, 1, 1, 1}, TESK_OP_IM2COL, {{0, 2}, {4, 1}}, {seq, short_seq}, ""}},
        {"im2col_back",
         [&] { return tesk_im2col_back(ctx, g, k2, back_ne, 2, 2, 1, 1, 1, 1, true); },
         {TESK_TYPE_F32,
          {10, 12, 4, 2},
          TESK_OP_IM2COL_BACK,
          {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
          {g, k2},
          ""}},
        {"im2col_3d",
         [&] { return tesk_im2col_3d(ctx, k3, vol, 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, TESK_TYPE_F16); },
         {TESK_TYPE_F16,
          {108, 8, 8, 16},
          TESK_OP_IM2COL_3D,
          {{0, 1}, {1, 1}, {2, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 4}},
          {k3, vol},
          ""}},
        {"col2im_1d",
         [&] { return tesk_col2im_1d(ctx, cols, 2, 4, 1); },
         // K = 3, T_out = (5 - 1) * 2 + 3 - 2 = 9
         {TESK_TYPE_F32, {9, 4, 1, 1}, TESK_OP_COL2IM_1D, {{0, 2}, {1, 4}, {2, 1}}, {cols}, ""}},
        {"conv_transpose_1d",
         [&] { return tesk_conv_transpose_1d(ctx, kt, sig, 2, 0, 1); },
         {TESK_TYPE_F32, {41, 6, 1, 1}, TESK_OP_CONV_TRANSPOSE_1D, {{0, 2}, {2, 1}}, {kt, sig}, ""}},
        {"conv_2d_direct takes the data's type",
         [&] { return tesk_conv_2d_direct(ctx, k2, img, 1, 1, 1, 1, 1, 1); },
         {TESK_TYPE_F32,
          {10, 12, 8, 2},
          TESK_OP_CONV_2D,
          {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
          {k2, img},
          ""}},
        {"conv_2d_dw_direct",
         [&] { return tesk_conv_2d_dw_direct(ctx, kdw, img, 2, 2, 1, 1, 1, 1); },
         {TESK_TYPE_F32,
          {5, 6, 4, 2},
          TESK_OP_CONV_2D_DW,
          {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
          {kdw, img},
          ""}},
        {"conv_3d_direct",
         [&] { return tesk_conv_3d_direct(ctx, k3, vol, 1, 1, 1, 0, 0, 0, 1, 1, 1, 4, 2, 8); },
         {TESK_TYPE_F32,
          {8, 8, 8, 16},
          TESK_OP_CONV_3D,
          {{0, 1}, {1, 1}, {2, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 4}, {10, 2}, {11, 8}},
          {k3, vol},
          ""}},
        {"conv_transpose_2d",
         [&] { return tesk_conv_transpose_2d(ctx, kt2, img2, 2); },
         {TESK_TYPE_F32, {13, 15, 5, 2}, TESK_OP_CONV_TRANSPOSE_2D, {{0, 2}}, {kt2, img2}, ""}},
        {"pool_1d",
         [&] { return tesk_pool_1d(ctx, seq, TESK_OP_POOL_MAX, 2, 2, 0); },
         {TESK_TYPE_F32, {2, 3, 1, 1}, TESK_OP_POOL_1D, {{1, 2}, {2, 2}}, {seq}, ""}},
        {"pool_1d padded",
         [&] { return tesk_pool_1d(ctx, seq, TESK_OP_POOL_AVG, 3, 1, 1); },
         {TESK_TYPE_F32, {4, 3, 1, 1}, TESK_OP_POOL_1D, {{0, 1}, {1, 3}, {2, 1}, {3, 1}}, {seq}, ""}},
        {"pool_2d with a half padding counts it but stores 0",
         [&] { return tesk_pool_2d(ctx, img, TESK_OP_POOL_AVG, 3, 3, 2, 2, 0.5f, 0.5f); },
         {TESK_TYPE_F32, {5, 6, 4, 2}, TESK_OP_POOL_2D, {{0, 1}, {1, 3}, {2, 3}, {3, 2}, {4, 2}}, {img}, ""}},
        {"pool_2d_back",
         [&] { return tesk_pool_2d_back(ctx, g, img, TESK_OP_POOL_MAX, 3, 3, 2, 2, 1.7f, 1.0f); },
         {TESK_TYPE_F32,
          {10, 12, 4, 2},
          TESK_OP_POOL_2D_BACK,
          {{1, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 1}, {6, 1}},
          {g, img},
          ""}},
    };
    // Among the convolution rows, conv_transpose_1d gives (20 - 1) x 2 + 3 = 41 positions for kt's
    // 6 channels; conv_2d_dw_direct with stride 2 and padding 1 gives (10 + 2 - 3) / 2 + 1 = 5 by
    // (12 + 2 - 3) / 2 + 1 = 6; conv_transpose_2d with stride 2 gives (6 - 1) x 2 + 3 = 13 by (7 -
    // 1) x 2 + 3 = 15 with kt2's 5 channels; and conv_3d_direct gives 8 per axis and 8 output
    // channels times 2 batches = 16.
    for (const Row &r : table) expect_node(r.build(), r.expect, r.label);

    // Data with channels innermost gives a depthwise result laid out the same way.
    tesk_tensor *hwc = T(TESK_TYPE_F32, {4, 10, 12, 2}, "hwc");
    // Permuting [4, 10, 12, 2] so that the channels move to axis 2 gives sizes [10, 12, 4, 2] with
    // a 4-byte channel step, that is, channels innermost in memory.
    tesk_tensor *chw = tesk_permute(ctx, hwc, 2, 0, 1, 3);
    ASSERT_TRUE(tesk_is_contiguous_channels(chw));
    tesk_tensor *dw = tesk_conv_2d_dw_direct(ctx, kdw, chw, 2, 2, 1, 1, 1, 1);
    // The [5, 6, 4, 2] result keeps that order: channel step 4 bytes, width step 4 x 4 = 16,
    // height step 5 x 16 = 80 and batch step 6 x 80 = 480.
    EXPECT_EQ(dw->nb[2], 4u);
    EXPECT_EQ(dw->nb[0], 16u);
    EXPECT_EQ(dw->nb[1], 80u);
    EXPECT_EQ(dw->nb[3], 480u);
    EXPECT_TRUE(tesk_is_contiguous_channels(dw));
    // Input in the ordinary layout gives an ordinary contiguous result.
    tesk_tensor *plain = tesk_conv_2d_dw_direct(ctx, kdw, img, 2, 2, 1, 1, 1, 1);
    EXPECT_TRUE(tesk_is_contiguous(plain));
}

// The composite convolutions end in the node that gives their result shape, and
// their im2col holds half floats unless the kernel is bfloat16.
TEST_F(OpsCtorB, CompositeConvolutions) {
    // The expected last node kind and sizes of each composite; every result must also be F32 and
    // contiguous.
    struct Case {
        const char *label;
        std::function<tesk_tensor *()> build;
        std::array<int64_t, 4> ne;
        tesk_op last;
    };
    tesk_tensor *k1 = T(TESK_TYPE_F32, {4, 3, 5}, "k1");
    tesk_tensor *x1 = T(TESK_TYPE_F32, {20, 3, 2}, "x1");
    tesk_tensor *kdw1 = T(TESK_TYPE_F16, {3, 1, 6}, "kdw1");
    tesk_tensor *xdw1 = T(TESK_TYPE_F32, {20, 6, 1}, "xdw1");
    tesk_tensor *k2 = T(TESK_TYPE_F16, {3, 3, 4, 8}, "k2");
    tesk_tensor *img = T(TESK_TYPE_F32, {10, 12, 4, 2}, "img");
    tesk_tensor *kdw2 = T(TESK_TYPE_F16, {3, 3, 1, 4}, "kdw2");
    tesk_tensor *k3 = T(TESK_TYPE_F16, {3, 3, 3, 32}, "k3");
    tesk_tensor *vol = T(TESK_TYPE_F32, {10, 10, 10, 8}, "vol");
    tesk_tensor *patch = T(TESK_TYPE_BF16, {2, 2, 4, 8}, "patch");

    // conv_1d with dilation 2 spans 1 + 2 x 3 = 7 inputs, so stride 2 gives (20 - 7) / 2 + 1 = 7;
    // conv_1d_dw gives 20 - 3 + 1 = 18, and its half-pad form with stride 2 gives (20 + 2 - 3) / 2
    // + 1 = 10. Unpadded conv_2d gives 8 x 10, the half-pad form keeps 10 x 12, and the 2 x 2
    // patch striding by its own size gives 5 x 6.
    const std::vector<Case> cases = {
        // An even width 4 pads by 2: (20 + 4 - 3 - 1) / 1 + 1 = 21.
        {"conv_1d_half_pad even width",
         [&] { return tesk_conv_1d_half_pad(ctx, k1, x1, 1, 1); },
         {21, 5, 2, 1},
         TESK_OP_RESHAPE},
        {"conv_1d strided, dilated",
         [&] { return tesk_conv_1d(ctx, k1, x1, 2, 0, 2); },
         {7, 5, 2, 1},
         TESK_OP_RESHAPE},
        {"conv_1d_dw",
         [&] { return tesk_conv_1d_dw(ctx, kdw1, xdw1, 1, 0, 1); },
         {18, 6, 1, 1},
         TESK_OP_RESHAPE},
        {"conv_1d_dw_half_pad",
         [&] { return tesk_conv_1d_dw_half_pad(ctx, kdw1, xdw1, 2, 1); },
         {10, 6, 1, 1},
         TESK_OP_RESHAPE},
        {"conv_2d",
         [&] { return tesk_conv_2d(ctx, k2, img, 1, 1, 0, 0, 1, 1); },
         {8, 10, 8, 2},
         TESK_OP_CONT},
        {"conv_2d_half_pad",
         [&] { return tesk_conv_2d_half_pad(ctx, k2, img); },
         {10, 12, 8, 2},
         TESK_OP_CONT},
        {"conv_2d_kernel_stride (bfloat16 kernel)",
         [&] { return tesk_conv_2d_kernel_stride(ctx, patch, img); },
         {5, 6, 8, 2},
         TESK_OP_CONT},
        {"conv_2d_dw",
         [&] { return tesk_conv_2d_dw(ctx, kdw2, img, 1, 1, 1, 1, 1, 1); },
         {10, 12, 4, 2},
         TESK_OP_RESHAPE},
        {"conv_3d",
         [&] { return tesk_conv_3d(ctx, k3, vol, 4, 1, 1, 1, 0, 0, 0, 1, 1, 1); },
         {8, 8, 8, 16},
         TESK_OP_RESHAPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        tesk_tensor *result = c.build();
        EXPECT_EQ(result->type, TESK_TYPE_F32);
        EXPECT_EQ(result->op, c.last);
        for (int i = 0; i < 4; i++) EXPECT_EQ(result->ne[i], c.ne[i]) << "ne[" << i << "]";
        EXPECT_TRUE(tesk_is_contiguous(result));
    }

    // The im2col type follows the kernel; the permuted product is made dense by a CONT node.
    auto find_im2col = [](tesk_tensor *t) {
        // Follows the first source that is itself a computed node, skipping leaves such as the
        // kernel and the data, until an im2col of either kind is reached; a chain without one ends
        // in null.
        while (t && t->op != TESK_OP_IM2COL && t->op != TESK_OP_IM2COL_3D) {
            tesk_tensor *next = nullptr;
            for (int i = 0; i < TESK_MAX_SRC && !next; i++) {
                if (t->src[i] && t->src[i]->op != TESK_OP_NONE) next = t->src[i];
            }
            t = next;
        }
        return t;
    };
    // An F32 kernel still gets F16 columns, and so does the F16 kernel in 3-D; only the bfloat16
    // patch yields F32 columns.
    EXPECT_EQ(find_im2col(tesk_conv_1d(ctx, k1, x1, 1, 0, 1))->type, TESK_TYPE_F16);
    EXPECT_EQ(find_im2col(tesk_conv_2d_kernel_stride(ctx, patch, img))->type, TESK_TYPE_F32);
    EXPECT_EQ(find_im2col(tesk_conv_3d(ctx, k3, vol, 4, 1, 1, 1, 0, 0, 0, 1, 1, 1))->type, TESK_TYPE_F16);

    // Unpadded conv_2d ends in a CONT whose source is a PERMUTE of the product; the CONT carries
    // its source's name with " (cont)" appended, and the permute's words 2 and 3 hold 3 and 2.
    tesk_tensor *c2 = tesk_conv_2d(ctx, k2, img, 1, 1, 0, 0, 1, 1);
    ASSERT_EQ(c2->src[0]->op, TESK_OP_PERMUTE);
    EXPECT_EQ(std::string(c2->name), std::string(c2->src[0]->name) + " (cont)");
    EXPECT_EQ(c2->src[0]->op_params[2], 3);
    EXPECT_EQ(c2->src[0]->op_params[3], 2);
}

TEST_F(OpsCtorB, ResamplingPaddingEmbeddingAndSortingNodes) {
    tesk_tensor *img = T(TESK_TYPE_F32, {10, 12, 4, 2}, "img");
    tesk_tensor *t16 = T(TESK_TYPE_F16, {4, 3, 2, 1}, "t16");
    tesk_tensor *seq = T(TESK_TYPE_F32, {4, 3}, "seq");
    tesk_tensor *ts = T(TESK_TYPE_F32, {6}, "ts");
    tesk_tensor *sq = T(TESK_TYPE_F32, {5, 5, 2}, "sq");
    tesk_tensor *scores = T(TESK_TYPE_F32, {10, 4}, "scores");

    // Upscaling by 2 doubles only width and height, giving [20, 24, 4, 2], while upscale_ext and
    // interpolate take all four sizes given. tesk_pad adds its four counts after each axis in the
    // odd words 1, 3, 5 and 7, turning [4, 3, 2, 1] into [5, 5, 5, 5]; pad_ext takes
    // before-and-after pairs in words 0 to 7, giving 1 + 4 + 2 = 7, 2 + 3 = 5 and 1 + 1 = 2, and
    // the circular forms also set word 8. pad_reflect_1d gives 3 + 4 + 1 = 8.
    const std::vector<Row> table = {
        {"upscale, bilinear with antialias",
         [&] { return tesk_upscale(ctx, img, 2, TESK_SCALE_MODE_BILINEAR | TESK_SCALE_FLAG_ANTIALIAS); },
         {TESK_TYPE_F32, {20, 24, 4, 2}, TESK_OP_UPSCALE, {{0, 0x201}}, {img}, ""}},
        {"upscale_ext, align-corners flag passes untested",
         [&] { return tesk_upscale_ext(ctx, img, 7, 9, 4, 1, TESK_SCALE_FLAG_ALIGN_CORNERS); },
         {TESK_TYPE_F32, {7, 9, 4, 1}, TESK_OP_UPSCALE, {{0, 0x100}}, {img}, ""}},
        {"interpolate",
         [&] { return tesk_interpolate(ctx, img, 5, 6, 4, 2, TESK_SCALE_MODE_BICUBIC); },
         {TESK_TYPE_F32, {5, 6, 4, 2}, TESK_OP_UPSCALE, {{0, 2}}, {img}, ""}},
        {"pad after each axis",
         [&] { return tesk_pad(ctx, t16, 1, 2, 3, 4); },
         {TESK_TYPE_F16, {5, 5, 5, 5}, TESK_OP_PAD, {{1, 1}, {3, 2}, {5, 3}, {7, 4}}, {t16}, ""}},
        {"pad_circular",
         [&] { return tesk_pad_circular(ctx, t16, 1, 0, 0, 0); },
         {TESK_TYPE_F16, {5, 3, 2, 1}, TESK_OP_PAD, {{1, 1}, {8, 1}}, {t16}, ""}},
        {"pad_ext",
         [&] { return tesk_pad_ext(ctx, t16, 1, 2, 0, 0, 3, 0, 0, 1); },
         {TESK_TYPE_F16, {7, 3, 5, 2}, TESK_OP_PAD, {{0, 1}, {1, 2}, {4, 3}, {7, 1}}, {t16}, ""}},
        {"pad_ext_circular",
         [&] { return tesk_pad_ext_circular(ctx, t16, 1, 1, 1, 1, 0, 0, 0, 0); },
         {TESK_TYPE_F16, {6, 5, 2, 1}, TESK_OP_PAD, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 1}}, {t16}, ""}},
        {"pad_reflect_1d",
         [&] { return tesk_pad_reflect_1d(ctx, seq, 3, 1); },
         {TESK_TYPE_F32, {8, 3, 1, 1}, TESK_OP_PAD_REFLECT_1D, {{0, 3}, {1, 1}}, {seq}, ""}},
        {"roll with negative shifts",
         [&] { return tesk_roll(ctx, t16, -3, 2, 1, 0); },
         {TESK_TYPE_F16, {4, 3, 2, 1}, TESK_OP_ROLL, {{0, -3}, {1, 2}, {2, 1}}, {t16}, ""}},
        {"timestep_embedding keeps an odd width",
         [&] { return tesk_timestep_embedding(ctx, ts, 7, 10000); },
         {TESK_TYPE_F32, {7, 6, 1, 1}, TESK_OP_TIMESTEP_EMBEDDING, {{0, 7}, {1, 10000}}, {ts}, ""}},
        {"tri",
         [&] { return tesk_tri(ctx, sq, TESK_TRI_TYPE_LOWER); },
         {TESK_TYPE_F32, {5, 5, 2, 1}, TESK_OP_TRI, {{0, 3}}, {sq}, ""}},
        {"fill",
         [&] { return tesk_fill(ctx, t16, 2.5f); },
         {TESK_TYPE_F16, {4, 3, 2, 1}, TESK_OP_FILL, {{0, F(2.5f)}}, {t16}, ""}},
        {"fill_inplace",
         [&] { return tesk_fill_inplace(ctx, t16, -1.0f); },
         {TESK_TYPE_F16, {4, 3, 2, 1}, TESK_OP_FILL, {{0, F(-1.0f)}}, {t16}, "t16 (view)"}},
        {"argsort descending",
         [&] { return tesk_argsort(ctx, scores, TESK_SORT_ORDER_DESC); },
         {TESK_TYPE_I32, {10, 4, 1, 1}, TESK_OP_ARGSORT, {{0, 1}}, {scores}, ""}},
        {"top_k",
         [&] { return tesk_top_k(ctx, scores, 3); },
         {TESK_TYPE_I32, {3, 4, 1, 1}, TESK_OP_TOP_K, {}, {scores}, ""}},
        {"arange",
         [&] { return tesk_arange(ctx, 0.0f, 10.0f, 3.0f); },
         {TESK_TYPE_F32, {4, 1, 1, 1}, TESK_OP_ARANGE, {{1, F(10.0f)}, {2, F(3.0f)}}, {}, ""}},
    };
    // arange over [0, 10) by 3 yields ceil(10 / 3) = 4 values, and its start 0.0 has an all-zero
    // bit pattern, so word 0 is unlisted. top_k returns 3 I32 indices for each row of 10 with no
    // words set. timestep_embedding keeps the odd width 7 for each of the 6 timesteps.
    for (const Row &r : table) expect_node(r.build(), r.expect, r.label);

    // The in-place fill shares the operand's strides, also for half floats.
    tesk_tensor *filled = tesk_fill_inplace(ctx, t16, 0.0f);
    // As for soft-max, the result views t16 with t16's strides, here on 2-byte elements.
    EXPECT_EQ(filled->view_src, t16);
    EXPECT_TRUE(tesk_are_same_stride(filled, t16));

    // Sorting form of top-k: a view of the first k columns of a descending sort.
    tesk_tensor *top = tesk_argsort_top_k(ctx, scores, 3);
    // The result is a view whose source is a full descending argsort of scores, [10, 4] indices.
    tesk_tensor *sorted = top->src[0];
    ASSERT_NE(sorted, nullptr);
    expect_node(sorted, {TESK_TYPE_I32, {10, 4, 1, 1}, TESK_OP_ARGSORT, {{0, 1}}, {scores}, ""},
                "argsort below top-k");
    // The view has sizes [3, 4] but keeps the sort's row stride, so each of its rows is the first
    // 3 indices of a row of 10; its name is the sort's empty name with " (view)" appended.
    expect_node(top, {TESK_TYPE_I32, {3, 4, 1, 1}, TESK_OP_VIEW, {}, {sorted}, " (view)"}, "top-k view");
    EXPECT_EQ(top->view_src, sorted);
    // Offset 0 makes the view start at the first column.
    EXPECT_EQ(top->view_offs, 0u);
    EXPECT_EQ(top->nb[1], sorted->nb[1]);
    // With k equal to the row length the view covers whole rows and has the same strides as the
    // sort.
    tesk_tensor *whole = tesk_argsort_top_k(ctx, scores, 10);
    EXPECT_EQ(whole->ne[0], 10);
    EXPECT_TRUE(tesk_are_same_stride(whole, whole->src[0]));
}

// The length is ceil((stop - start) / step) in single precision; a step that
// cannot reach stop from start is refused.
TEST_F(OpsCtorB, ArangeLengthsAndSteps) {
    // Expected lengths: ceil(10 / 3) = 4, 10 / 2.5 = 4, (1 - -1) / 0.5 = 4, ceil(1 / 3) = 1, and
    // ceil(1e6 - 0.5) = 1000000, where 999999.5 is still exact in single precision.
    struct {
        float start, stop, step;
        int64_t n;
    } lengths[] = {{0, 10, 3, 4}, {0, 10, 2.5f, 4}, {-1, 1, 0.5f, 4}, {0, 1, 3, 1}, {0.5f, 1e6f, 1, 1000000}};
    for (const auto &c : lengths) {
        tesk_tensor *t = tesk_arange(ctx, c.start, c.stop, c.step);
        EXPECT_EQ(t->ne[0], c.n) << c.start << " " << c.stop << " " << c.step;
        // Word 0 carries the start, read back as a float.
        EXPECT_EQ(tesk_get_op_params_f32(t, 0), c.start);
    }

    // Refused triples and the condition reported: an empty or reversed range and a NaN stop fail
    // stop > start, since any comparison with NaN is false; a zero, negative or NaN step fails
    // step > 0; and a step of 1e-30 across a range of 10 would need about 1e31 steps, beyond 2 to
    // the 62.
    struct {
        float start, stop, step;
        const char *condition;
    } refused[] = {
        {1, 1, 1, "stop > start"},
        {5, 0, -1, "stop > start"},
        {0, NAN, 1, "stop > start"},
        {0, 10, 0, "step > 0"},
        {0, 10, -1, "step > 0"},
        {0, 10, NAN, "step > 0"},
        {0, 10, 1e-30f, "steps < 0x1p62f"},
    };
    for (const auto &c : refused) {
        EXPECT_DEATH(tesk_arange(ctx, c.start, c.stop, c.step), failed(c.condition))
            << c.start << " " << c.stop << " " << c.step;
    }
}

TEST_F(OpsCtorB, AttentionStateSpaceAndRecurrenceNodes) {
    tesk_tensor *sx = T(TESK_TYPE_F32, {12, 16, 2}, "sx");
    tesk_tensor *c = T(TESK_TYPE_F32, {4, 16}, "c");
    tesk_tensor *sx3 = T(TESK_TYPE_F32, {3, 16, 2}, "sx3");
    // State-space scan: d_state 16, head_dim 8, 4 heads, 5 tokens, 2 sequences.
    tesk_tensor *s = T(TESK_TYPE_F32, {16, 8, 4, 3}, "s");
    // x has heads of 8, 4 heads, 5 tokens and 2 sequences; dt has one value per head and token, A
    // one value per head, B and C one group of 16 per token, and ids one I32 entry per sequence.
    tesk_tensor *x = T(TESK_TYPE_F32, {8, 4, 5, 2}, "x");
    tesk_tensor *dt = T(TESK_TYPE_F32, {4, 5, 2}, "dt");
    tesk_tensor *A = T(TESK_TYPE_F32, {1, 4}, "A");
    tesk_tensor *B = T(TESK_TYPE_F32, {16, 1, 5, 2}, "B");
    tesk_tensor *C = T(TESK_TYPE_F32, {16, 1, 5, 2}, "C");
    tesk_tensor *ids = T(TESK_TYPE_I32, {2}, "ids");
    tesk_tensor *img3 = T(TESK_TYPE_F32, {6, 13, 7}, "img3");
    // Windows shaped as win_part produces them for window 5: 6 channels, 5 x 5 each, 6 windows.
    tesk_tensor *parts = T(TESK_TYPE_F32, {6, 5, 5, 6}, "parts");
    // A relative-position table of 7 rows of 16, 2 x 4 - 1 rows for 4 query and key positions.
    tesk_tensor *rel = T(TESK_TYPE_F32, {16, 7}, "rel");
    tesk_tensor *attn = T(TESK_TYPE_F32, {16, 16, 3}, "attn");
    tesk_tensor *pw = T(TESK_TYPE_F32, {4, 4, 4, 3}, "pw");
    tesk_tensor *ph = T(TESK_TYPE_F32, {4, 4, 4, 3}, "ph");
    // Recurrences: head size 64, 4 heads, 10 tokens, 2 sequences.
    tesk_tensor *k = T(TESK_TYPE_F32, {64, 4, 10}, "k");
    tesk_tensor *v = T(TESK_TYPE_F32, {64, 4, 10}, "v");
    tesk_tensor *r = T(TESK_TYPE_F32, {64, 4, 10}, "r");
    tesk_tensor *tf = T(TESK_TYPE_F32, {64, 4}, "tf");
    tesk_tensor *td = T(TESK_TYPE_F32, {64, 4, 10}, "td");
    // The recurrent state: 64 x 64 values per head for 4 heads, one row for each of 2 sequences.
    tesk_tensor *state = T(TESK_TYPE_F32, {64 * 64 * 4, 2}, "state");

    // ssm_conv slides the width-4 kernel over 12 columns: 12 - 4 + 1 = 9 tokens of 16 channels for
    // each of 2 sequences, and over 3 columns it leaves 3 - 4 + 1 = 0 tokens, which is accepted.
    // win_part covers 13 x 7 with ceil(13 / 5) = 3 by ceil(7 / 5) = 2 windows, 6 in all, and
    // records 3, 2 and 5. The three recurrences return [64 x 4, 10 + 64 x 2] = [256, 138].
    const std::vector<Row> table = {
        {"ssm_conv",
         [&] { return tesk_ssm_conv(ctx, sx, c); },
         {TESK_TYPE_F32, {16, 9, 2, 1}, TESK_OP_SSM_CONV, {}, {sx, c}, ""}},
        {"ssm_conv with no token left",
         [&] { return tesk_ssm_conv(ctx, sx3, c); },
         {TESK_TYPE_F32, {16, 0, 2, 1}, TESK_OP_SSM_CONV, {}, {sx3, c}, ""}},
        // 8*4*5*2 outputs + 2 kept states of 16*8*4*2 values
        {"ssm_scan",
         [&] { return tesk_ssm_scan(ctx, s, x, dt, A, B, C, ids, 2); },
         {TESK_TYPE_F32,
          {320 + 2 * 1024, 1, 1, 1},
          TESK_OP_SSM_SCAN,
          {{0, 2}},
          {s, x, dt, A, B, C, ids},
          ""}},
        {"win_part rounds up to whole windows",
         [&] { return tesk_win_part(ctx, img3, 5); },
         {TESK_TYPE_F32, {6, 5, 5, 6}, TESK_OP_WIN_PART, {{0, 3}, {1, 2}, {2, 5}}, {img3}, ""}},
        {"win_unpart",
         [&] { return tesk_win_unpart(ctx, parts, 13, 7, 5); },
         {TESK_TYPE_F32, {6, 13, 7, 1}, TESK_OP_WIN_UNPART, {{0, 5}}, {parts}, ""}},
        {"get_rel_pos",
         [&] { return tesk_get_rel_pos(ctx, rel, 4, 4); },
         {TESK_TYPE_F16, {16, 4, 4, 1}, TESK_OP_GET_REL_POS, {}, {rel}, ""}},
        {"add_rel_pos",
         [&] { return tesk_add_rel_pos(ctx, attn, pw, ph); },
         {TESK_TYPE_F32, {16, 16, 3, 1}, TESK_OP_ADD_REL_POS, {}, {attn, pw, ph}, ""}},
        {"add_rel_pos_inplace",
         [&] { return tesk_add_rel_pos_inplace(ctx, attn, pw, ph); },
         {TESK_TYPE_F32, {16, 16, 3, 1}, TESK_OP_ADD_REL_POS, {{0, 1}}, {attn, pw, ph}, "attn (view)"}},
        {"rwkv_wkv6",
         [&] { return tesk_rwkv_wkv6(ctx, k, v, r, tf, td, state); },
         {TESK_TYPE_F32, {256, 138, 1, 1}, TESK_OP_RWKV_WKV6, {}, {k, v, r, tf, td, state}, ""}},
        {"gated_linear_attn",
         [&] { return tesk_gated_linear_attn(ctx, k, v, r, td, state, 0.125f); },
         {TESK_TYPE_F32,
          {256, 138, 1, 1},
          TESK_OP_GATED_LINEAR_ATTN,
          {{0, F(0.125f)}},
          {k, v, r, td, state},
          ""}},
        {"rwkv_wkv7",
         [&] { return tesk_rwkv_wkv7(ctx, r, td, k, v, r, td, state); },
         {TESK_TYPE_F32, {256, 138, 1, 1}, TESK_OP_RWKV_WKV7, {}, {r, td, k, v, r, td, state}, ""}},
    };
    // The wkv7 row passes r and td twice, and its expected sources list all seven operands in call
    // order.
    for (const Row &row : table) expect_node(row.build(), row.expect, row.label);
}

// Callbacks of each custom signature that do nothing; only their addresses are compared.
void custom1(tesk_tensor *, const tesk_tensor *, int, int, void *) {}
void custom2(tesk_tensor *, const tesk_tensor *, const tesk_tensor *, int, int, void *) {}
void custom3(tesk_tensor *, const tesk_tensor *, const tesk_tensor *, const tesk_tensor *, int, int, void *) {
}
void custom_any(tesk_tensor *, int, int, void *) {}

// The custom record: function at byte 0, task count at byte 8, caller's data at byte 16.
template <typename Fun>
void expect_custom_record(const tesk_tensor *t, Fun fun, int32_t n_tasks, void *userdata) {
    // memcpy moves the bytes into objects of the right types, so the int32 words are never read as
    // pointers in place.
    unsigned char bytes[TESK_MAX_OP_PARAMS];
    memcpy(bytes, t->op_params, sizeof(bytes));
    Fun stored;
    memcpy(&stored, bytes, sizeof(stored));
    EXPECT_EQ(stored, fun);
    int32_t tasks;
    memcpy(&tasks, bytes + 8, sizeof(tasks));
    EXPECT_EQ(tasks, n_tasks);
    void *data;
    memcpy(&data, bytes + 16, sizeof(data));
    EXPECT_EQ(data, userdata);
    // Every byte past the three fields must be zero.
    for (size_t i = 24; i < sizeof(bytes); i++) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(OpsCtorB, UnaryAndCustomNodes) {
    tesk_tensor *a = T(TESK_TYPE_F32, {8, 3}, "a");
    tesk_tensor *b = T(TESK_TYPE_F32, {8, 3}, "b");
    tesk_tensor *c = T(TESK_TYPE_F16, {2}, "c");
    // Its address serves as the data pointer to be found again in each record.
    int cookie = 0;

    // The unary kind is stored in word 0, and the in-place form views a under a's name.
    expect_node(tesk_unary(ctx, a, TESK_UNARY_OP_SILU),
                {TESK_TYPE_F32, {8, 3, 1, 1}, TESK_OP_UNARY, {{0, 10}}, {a}, ""}, "unary");
    expect_node(tesk_unary_inplace(ctx, a, TESK_UNARY_OP_EXP),
                {TESK_TYPE_F32, {8, 3, 1, 1}, TESK_OP_UNARY, {{0, 13}}, {a}, "a (view)"}, "unary_inplace");
    tesk_tensor *rows_apart = tesk_view_2d(ctx, a, 4, 3, a->nb[1], 0);  // rows dense, spaced by 8
    // Rows that are dense but not adjacent are enough for a unary node.
    EXPECT_EQ(tesk_unary_inplace(ctx, rows_apart, TESK_UNARY_OP_NEG)->op, TESK_OP_UNARY);
    // A transposed view has no dense rows and is refused by both forms.
    tesk_tensor *strided = tesk_transpose(ctx, a);
    EXPECT_DEATH(tesk_unary(ctx, strided, TESK_UNARY_OP_ABS), failed("tesk_is_contiguous_rows(a)"));
    EXPECT_DEATH(tesk_unary_inplace(ctx, strided, TESK_UNARY_OP_ABS), failed("tesk_is_contiguous_rows(a)"));

    tesk_tensor *m1 = tesk_map_custom1(ctx, a, custom1, 1, &cookie);
    EXPECT_EQ(m1->op, TESK_OP_MAP_CUSTOM1);
    EXPECT_EQ(m1->src[0], a);
    EXPECT_EQ(m1->src[1], nullptr);
    EXPECT_STREQ(m1->name, "");
    expect_custom_record(m1, &custom1, 1, &cookie);

    // TESK_N_TASKS_MAX is stored as -1 in the task word, and the null data pointer as null.
    tesk_tensor *m1i = tesk_map_custom1_inplace(ctx, a, custom1, TESK_N_TASKS_MAX, nullptr);
    EXPECT_EQ(m1i->view_src, a);
    EXPECT_STREQ(m1i->name, "a (view)");
    expect_custom_record(m1i, &custom1, -1, nullptr);

    tesk_tensor *m2 = tesk_map_custom2(ctx, a, b, custom2, 3, &cookie);
    EXPECT_EQ(m2->op, TESK_OP_MAP_CUSTOM2);
    EXPECT_EQ(m2->src[1], b);
    expect_custom_record(m2, &custom2, 3, &cookie);
    // The in-place two-operand form views a as well.
    EXPECT_EQ(tesk_map_custom2_inplace(ctx, a, b, custom2, 2, nullptr)->view_src, a);

    tesk_tensor *m3 = tesk_map_custom3(ctx, a, b, c, custom3, TESK_N_TASKS_MAX, &cookie);
    EXPECT_EQ(m3->op, TESK_OP_MAP_CUSTOM3);
    EXPECT_EQ(m3->src[2], c);
    expect_custom_record(m3, &custom3, -1, &cookie);
    EXPECT_EQ(tesk_map_custom3_inplace(ctx, a, b, c, custom3, 2, nullptr)->src[2], c);

    // The record layout the kernels read through.
    tesk_map_custom1_op_params p1;
    // Reading the same bytes through the library's record struct gives the same three fields, so
    // the offsets used above agree with that struct's layout.
    memcpy(&p1, m1->op_params, sizeof(p1));
    EXPECT_EQ(p1.fun, &custom1);
    EXPECT_EQ(p1.n_tasks, 1);
    EXPECT_EQ(p1.userdata, &cookie);

    // General custom nodes: any type and shape, operands as sources, at most 9 (8 beside a).
    tesk_tensor *args[10];
    // Ten one-axis tensors of sizes 1 to 10, all named arg.
    for (int i = 0; i < 10; i++) args[i] = T(TESK_TYPE_F32, {i + 1}, "arg");
    // Nine arguments fill slots 0 to 8, and the result takes the given I32 type and [3, 4, 5, 6]
    // shape.
    tesk_tensor *c4 = tesk_custom_4d(ctx, TESK_TYPE_I32, 3, 4, 5, 6, args, 9, custom_any, 2, &cookie);
    EXPECT_EQ(c4->type, TESK_TYPE_I32);
    EXPECT_EQ(c4->ne[3], 6);
    EXPECT_EQ(c4->op, TESK_OP_CUSTOM);
    for (int i = 0; i < 9; i++) EXPECT_EQ(c4->src[i], args[i]);
    EXPECT_EQ(c4->src[9], nullptr);
    expect_custom_record(c4, &custom_any, 2, &cookie);
    // Zero arguments with a null array leave every slot empty.
    tesk_tensor *c0 = tesk_custom_4d(ctx, TESK_TYPE_F32, 1, 1, 1, 1, nullptr, 0, custom_any, 1, nullptr);
    for (int i = 0; i < TESK_MAX_SRC; i++) EXPECT_EQ(c0->src[i], nullptr);

    // The in-place form puts a in slot 0 and moves its 8 arguments to slots 1 to 8.
    tesk_tensor *ci = tesk_custom_inplace(ctx, a, args, 8, custom_any, TESK_N_TASKS_MAX, nullptr);
    EXPECT_EQ(ci->view_src, a);
    EXPECT_EQ(ci->src[0], a);
    for (int i = 0; i < 8; i++) EXPECT_EQ(ci->src[i + 1], args[i]);
    EXPECT_EQ(ci->src[9], nullptr);

    // A task count must be positive or TESK_N_TASKS_MAX; 0 and -2 are refused, for the in-place
    // form too.
    EXPECT_DEATH(tesk_map_custom1(ctx, a, custom1, 0, nullptr),
                 failed("n_tasks == TESK_N_TASKS_MAX || n_tasks > 0"));
    EXPECT_DEATH(tesk_map_custom2(ctx, a, b, custom2, -2, nullptr),
                 failed("n_tasks == TESK_N_TASKS_MAX || n_tasks > 0"));
    EXPECT_DEATH(tesk_map_custom3_inplace(ctx, a, b, c, custom3, 0, nullptr),
                 failed("n_tasks == TESK_N_TASKS_MAX || n_tasks > 0"));
    // Ten arguments fail n_args < TESK_MAX_SRC while nine passed, so TESK_MAX_SRC is 10; the
    // in-place form, which also needs a slot for a, refuses 9.
    EXPECT_DEATH(tesk_custom_4d(ctx, TESK_TYPE_F32, 1, 1, 1, 1, args, 10, custom_any, 1, nullptr),
                 failed("n_args < TESK_MAX_SRC"));
    EXPECT_DEATH(tesk_custom_inplace(ctx, a, args, 9, custom_any, 1, nullptr),
                 failed("n_args < TESK_MAX_SRC - 1"));
}

TEST_F(OpsCtorB, TrainingAndNewerNodes) {
    tesk_tensor *logits = T(TESK_TYPE_F32, {10, 4}, "logits");
    tesk_tensor *labels = T(TESK_TYPE_F32, {10, 4}, "labels");
    tesk_tensor *loss_grad = T(TESK_TYPE_F32, {1}, "dloss");
    tesk_tensor *param = T(TESK_TYPE_F32, {10, 4}, "param");
    // Marks param as a trainable parameter; both optimizer steps require that flag.
    tesk_set_param(param);
    tesk_tensor *grad = T(TESK_TYPE_F32, {10, 4}, "grad");
    tesk_tensor *m = T(TESK_TYPE_F32, {10, 4}, "m");
    tesk_tensor *v = T(TESK_TYPE_F32, {10, 4}, "v");
    // AdamW takes its 7 hyperparameters and SGD its 2 as F32 tensors.
    tesk_tensor *adamw = T(TESK_TYPE_F32, {7}, "adamw");
    tesk_tensor *sgd = T(TESK_TYPE_F32, {2}, "sgd");
    tesk_tensor *lower = T(TESK_TYPE_F32, {5, 5, 2}, "lower");
    tesk_tensor *rhs = T(TESK_TYPE_F32, {3, 5, 2}, "rhs");
    // Gated delta net: value head size 128, 4 heads, 6 tokens, 2 sequences.
    tesk_tensor *q = T(TESK_TYPE_F32, {128, 4, 6, 2}, "q");
    tesk_tensor *k = T(TESK_TYPE_F32, {128, 4, 6, 2}, "k");
    tesk_tensor *vv = T(TESK_TYPE_F32, {128, 4, 6, 2}, "vv");
    tesk_tensor *gate = T(TESK_TYPE_F32, {1, 4, 6, 2}, "gate");
    tesk_tensor *beta = T(TESK_TYPE_F32, {1, 4, 6, 2}, "beta");
    tesk_tensor *state = T(TESK_TYPE_F32, {128, 128, 4, 2}, "state");
    // Lightning indexer: 32 wide, 4 heads, 6 queries, 50 keys, 2 batches.
    tesk_tensor *iq = T(TESK_TYPE_F32, {32, 4, 6, 2}, "iq");
    tesk_tensor *ik = T(TESK_TYPE_F32, {32, 1, 50, 2}, "ik");
    tesk_tensor *iw = T(TESK_TYPE_F32, {4, 6, 1, 2}, "iw");
    tesk_tensor *imask = T(TESK_TYPE_F16, {50, 6}, "imask");
    // Stream mixers: hc = 4 streams of 32, 7 tokens.
    tesk_tensor *mixes = T(TESK_TYPE_F32, {24, 7}, "mixes");
    tesk_tensor *mscale = T(TESK_TYPE_F32, {3}, "mscale");
    tesk_tensor *mbase = T(TESK_TYPE_F32, {24}, "mbase");
    tesk_tensor *hx = T(TESK_TYPE_F32, {32, 4, 7}, "hx");
    tesk_tensor *hw = T(TESK_TYPE_F32, {4, 7}, "hw");
    tesk_tensor *hwg = T(TESK_TYPE_F32, {32, 4, 7}, "hwg");
    tesk_tensor *px = T(TESK_TYPE_F32, {32, 7}, "px");
    tesk_tensor *post = T(TESK_TYPE_F32, {4, 7}, "post");
    tesk_tensor *comb = T(TESK_TYPE_F32, {4, 4, 7}, "comb");

    // The loss is a one-element result, and its backward form has the logits' shape with the
    // scalar gradient as first source. Both optimizer steps return a view of param named after it.
    // solve_tri gives the right-hand side's [3, 5, 2] shape. gated_delta_net's [512, 268] agrees
    // with 128 x 4 and 6 x 2 tokens plus 128 x 2 state rows; lightning_indexer gives 50 keys by 6
    // queries per batch.
    const std::vector<Row> table = {
        {"cross_entropy_loss",
         [&] { return tesk_cross_entropy_loss(ctx, logits, labels); },
         {TESK_TYPE_F32, {1, 1, 1, 1}, TESK_OP_CROSS_ENTROPY_LOSS, {}, {logits, labels}, ""}},
        {"cross_entropy_loss_back",
         [&] { return tesk_cross_entropy_loss_back(ctx, loss_grad, logits, labels); },
         {TESK_TYPE_F32,
          {10, 4, 1, 1},
          TESK_OP_CROSS_ENTROPY_LOSS_BACK,
          {},
          {loss_grad, logits, labels},
          ""}},
        {"opt_step_adamw",
         [&] { return tesk_opt_step_adamw(ctx, param, grad, m, v, adamw); },
         {TESK_TYPE_F32,
          {10, 4, 1, 1},
          TESK_OP_OPT_STEP_ADAMW,
          {},
          {param, grad, m, v, adamw},
          "param (view)"}},
        {"opt_step_sgd",
         [&] { return tesk_opt_step_sgd(ctx, param, grad, sgd); },
         {TESK_TYPE_F32, {10, 4, 1, 1}, TESK_OP_OPT_STEP_SGD, {}, {param, grad, sgd}, "param (view)"}},
        {"solve_tri",
         [&] { return tesk_solve_tri(ctx, lower, rhs, true, true, false); },
         {TESK_TYPE_F32, {3, 5, 2, 1}, TESK_OP_SOLVE_TRI, {}, {lower, rhs}, ""}},
        {"gated_delta_net",
         [&] { return tesk_gated_delta_net(ctx, q, k, vv, gate, beta, state, 1); },
         {TESK_TYPE_F32,
          {512, 268, 1, 1},
          TESK_OP_GATED_DELTA_NET,
          {{0, 1}},
          {q, k, vv, gate, beta, state},
          ""}},
        {"lightning_indexer",
         [&] { return tesk_lightning_indexer(ctx, iq, ik, iw, imask); },
         {TESK_TYPE_F32, {50, 6, 1, 2}, TESK_OP_LIGHTNING_INDEXER, {}, {iq, ik, iw, imask}, ""}},
        {"dsv4_hc_comb",
         [&] { return tesk_dsv4_hc_comb(ctx, mixes, mscale, mbase, 1e-6f, 5); },
         {TESK_TYPE_F32,
          {4, 4, 7, 1},
          TESK_OP_DSV4_HC_COMB,
          {{0, F(1e-6f)}, {1, 5}},
          {mixes, mscale, mbase},
          ""}},
        {"dsv4_hc_pre",
         [&] { return tesk_dsv4_hc_pre(ctx, hx, hw); },
         {TESK_TYPE_F32, {32, 7, 1, 1}, TESK_OP_DSV4_HC_PRE, {{0, F(1.0f)}}, {hx, hw}, ""}},
        {"dsv4_hc_pre_gated",
         [&] { return tesk_dsv4_hc_pre_gated(ctx, hx, hwg, 0.5f); },
         {TESK_TYPE_F32, {32, 7, 1, 1}, TESK_OP_DSV4_HC_PRE, {{0, F(0.5f)}, {1, 1}}, {hx, hwg}, ""}},
        {"dsv4_hc_post",
         [&] { return tesk_dsv4_hc_post(ctx, px, hx, post, comb); },
         {TESK_TYPE_F32, {32, 4, 7, 1}, TESK_OP_DSV4_HC_POST, {}, {px, hx, post, comb}, ""}},
        {"dsv4_hc_post without comb",
         [&] { return tesk_dsv4_hc_post(ctx, px, hx, post, nullptr); },
         {TESK_TYPE_F32, {32, 4, 7, 1}, TESK_OP_DSV4_HC_POST, {}, {px, hx, post}, ""}},
    };
    // Among the stream-mixer rows, comb gives a 4 x 4 matrix per token, pre keeps 32 values per
    // token and post restores 4 streams of 32; pre sets 1.0 in word 0, while the gated form stores
    // its 0.5 there and 1 in word 1.
    for (const Row &r : table) expect_node(r.build(), r.expect, r.label);

    tesk_tensor *h16 = T(TESK_TYPE_F16, {10, 4}, "h16");
    // The loss takes its type from the logits: F16 in, F16 out.
    EXPECT_EQ(tesk_cross_entropy_loss(ctx, h16, h16)->type, TESK_TYPE_F16);
}

// ---- refused preconditions -----------------------------------------------------------------

struct Refusal {
    const char *label;
    std::function<void()> call;
    const char *condition;
};

// Runs each call as a separate death test whose child process must fail with the named condition,
// which failed() escapes; the label names the case in the trace.
void expect_refusals(const std::vector<Refusal> &refusals) {
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.label);
        EXPECT_DEATH(r.call(), failed(r.condition));
    }
}

TEST_F(OpsCtorB, RowSoftMaxAndRotaryRefusals) {
    tesk_tensor *emb = T(TESK_TYPE_F32, {384, 100}, "emb");
    tesk_tensor *idx = T(TESK_TYPE_I32, {7}, "idx");
    tesk_tensor *idx64 = T(TESK_TYPE_I64, {7}, "idx64");
    tesk_tensor *planes = T(TESK_TYPE_F32, {8, 10, 3}, "planes");
    tesk_tensor *grad = T(TESK_TYPE_F32, {8, 7, 2}, "grad");
    tesk_tensor *cache = T(TESK_TYPE_F16, {8, 100, 3}, "cache");
    tesk_tensor *rows = T(TESK_TYPE_F32, {8, 5, 3}, "rows");
    tesk_tensor *irows = T(TESK_TYPE_I32, {8, 5, 3}, "irows");
    tesk_tensor *ids = T(TESK_TYPE_I64, {5, 3}, "ids");
    // Zero size on axis 1, so there are no index rows at all.
    tesk_tensor *no_ids = T(TESK_TYPE_I32, {5, 0}, "no_ids");
    tesk_tensor *vec = T(TESK_TYPE_F32, {5, 2}, "vec");
    tesk_tensor *scores = T(TESK_TYPE_F32, {1500, 1500, 4}, "kq");
    // The refused masks have 1499 rows, width 1504 instead of 1500, I32 values, 3 heads that do
    // not divide the scores' 4, and zero heads.
    tesk_tensor *short_mask = T(TESK_TYPE_F16, {1500, 1499}, "short_mask");
    tesk_tensor *narrow_mask = T(TESK_TYPE_F16, {1504, 1500}, "narrow_mask");
    tesk_tensor *int_mask = T(TESK_TYPE_I32, {1500, 1500}, "int_mask");
    tesk_tensor *head_mask = T(TESK_TYPE_F32, {1500, 1500, 3}, "head_mask");
    tesk_tensor *empty_mask = T(TESK_TYPE_F32, {1500, 1500, 0}, "empty_mask");
    // x has 10 tokens on axis 2, so positions must be one I32 vector of 10, or of 40 in the
    // multi-section mode; with mode 1, pos_f is refused by the mode test before its type is looked
    // at, and idx's 7 entries fail the count.
    tesk_tensor *x = T(TESK_TYPE_F32, {64, 8, 10}, "x");
    tesk_tensor *pos = T(TESK_TYPE_I32, {10}, "pos");
    tesk_tensor *pos_f = T(TESK_TYPE_F32, {10}, "pos_f");
    tesk_tensor *pos_2d = T(TESK_TYPE_I32, {10, 2}, "pos_2d");
    // 31 factors fall short of 64 / 2 = 32, and ff16 has the wrong type.
    tesk_tensor *short_ff = T(TESK_TYPE_F32, {31}, "short_ff");
    tesk_tensor *ff16 = T(TESK_TYPE_F16, {32}, "ff16");

    // In the row cases, planes has 3 planes on axis 2 while idx has 1 row on axis 1; vec's width 5
    // differs from emb's 384, while the 3-D gradient fails the first test; and rows has 5 rows per
    // plane against idx's 7 entries.
    expect_refusals({
        {"get_rows with 64-bit indices", [&] { tesk_get_rows(ctx, emb, idx64); }, "b->type == TESK_TYPE_I32"},
        {"get_rows plane mismatch", [&] { tesk_get_rows(ctx, planes, idx); }, "a->ne[2] == b->ne[1]"},
        {"get_rows_back of a 3-D gradient", [&] { tesk_get_rows_back(ctx, grad, idx, emb); },
         "tesk_is_matrix(a) && tesk_is_vector(b) && b->type == TESK_TYPE_I32"},
        {"get_rows_back width mismatch", [&] { tesk_get_rows_back(ctx, vec, idx, emb); },
         "tesk_is_matrix(c) && (a->ne[0] == c->ne[0])"},
        {"set_rows of integers", [&] { tesk_set_rows(ctx, cache, irows, ids); },
         "b->type == TESK_TYPE_F32 || b->type == TESK_TYPE_F16"},
        {"set_rows index count", [&] { tesk_set_rows(ctx, cache, rows, idx); }, "b->ne[1] == c->ne[0]"},
        {"set_rows without index planes", [&] { tesk_set_rows(ctx, cache, rows, no_ids); },
         "c->ne[1] > 0 && c->ne[2] > 0"},
        {"diag of a matrix", [&] { tesk_diag(ctx, emb); }, "a->ne[1] == 1"},
        {"soft_max mask with fewer rows", [&] { tesk_soft_max_ext(ctx, scores, short_mask, 1.0f, 0.0f); },
         "mask->ne[1] >= a->ne[1]"},
        {"soft_max mask of another width", [&] { tesk_soft_max_ext(ctx, scores, narrow_mask, 1.0f, 0.0f); },
         "mask->ne[0] == a->ne[0]"},
        {"soft_max integer mask", [&] { tesk_soft_max_ext(ctx, scores, int_mask, 1.0f, 0.0f); },
         "mask->type == TESK_TYPE_F16 || mask->type == TESK_TYPE_F32"},
        {"soft_max mask heads do not divide", [&] { tesk_soft_max_ext(ctx, scores, head_mask, 1.0f, 0.0f); },
         "a->ne[2]%mask->ne[2] == 0"},
        {"soft_max empty mask", [&] { tesk_soft_max_ext(ctx, scores, empty_mask, 1.0f, 0.0f); },
         "mask->ne[2] > 0 && mask->ne[3] > 0"},
        {"soft_max slopes without mask", [&] { tesk_soft_max_ext(ctx, scores, nullptr, 1.0f, 0.5f); },
         "mask"},
        {"soft_max of a transposed tensor", [&] { tesk_soft_max(ctx, tesk_transpose(ctx, emb)); },
         "tesk_is_contiguous(a)"},
        {"soft_max mask not contiguous",
         [&] {
             // The mask is a transposed [100, 384], so its sizes match emb's [384, 100] and only
             // contiguity fails.
             tesk_soft_max_ext(ctx, emb, tesk_transpose(ctx, T(TESK_TYPE_F32, {100, 384}, "t")), 1, 0);
         },
         "tesk_is_contiguous(mask)"},
        {"rope mode 1 before anything else", [&] { tesk_rope(ctx, x, pos_f, 64, 1); },
         "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\""},
        {"rope positions not a vector", [&] { tesk_rope(ctx, x, pos_2d, 64, 0); }, "tesk_is_vector(b)"},
        {"rope float positions", [&] { tesk_rope(ctx, x, pos_f, 64, 0); }, "b->type == TESK_TYPE_I32"},
        {"rope multi-section with one stream", [&] { tesk_rope(ctx, x, pos, 64, 8); },
         "a->ne[2] * 4 == b->ne[0]"},
        {"rope position count", [&] { tesk_rope(ctx, x, idx, 64, 0); }, "a->ne[2] == b->ne[0]"},
        {"rope half-float factors", [&] { tesk_rope_ext(ctx, x, pos, ff16, 64, 0, 0, 1e4f, 1, 0, 1, 0, 0); },
         "c->type == TESK_TYPE_F32"},
        {"rope too few factors", [&] { tesk_rope_ext(ctx, x, pos, short_ff, 64, 0, 0, 1e4f, 1, 0, 1, 0, 0); },
         "c->ne[0] >= n_dims / 2"},
    });

    // The accepted neighbours of the refused cases.
    tesk_tensor *long_mask = T(TESK_TYPE_F16, {1500, 1504}, "long_mask");
    // A mask with 1504 rows passes, since only masks with fewer rows than the scores are refused.
    EXPECT_EQ(tesk_soft_max_ext(ctx, scores, long_mask, 1.0f, 0.0f)->src[1], long_mask);
    EXPECT_EQ(tesk_soft_max_ext(ctx, scores, nullptr, 1.0f, 0.0f)->op, TESK_OP_SOFT_MAX);
    // 64-bit indices of the right count are accepted.
    EXPECT_EQ(tesk_set_rows(ctx, cache, rows, ids)->src[1], ids);
}

TEST_F(OpsCtorB, ConvolutionAndPoolingRefusals) {
    tesk_tensor *k2 = T(TESK_TYPE_F16, {3, 3, 4, 8}, "k2");
    tesk_tensor *img = T(TESK_TYPE_F32, {10, 12, 4, 2}, "img");
    // thin is 2 wide and tiny 2 x 2, both below the 3 x 3 kernel; for tiny both output sizes come
    // out at 0, and the height test is the one reported.
    tesk_tensor *thin = T(TESK_TYPE_F32, {2, 12, 4, 2}, "thin");
    tesk_tensor *tiny = T(TESK_TYPE_F32, {2, 2, 4, 2}, "tiny");
    tesk_tensor *img5 = T(TESK_TYPE_F32, {10, 12, 5, 2}, "img5");
    tesk_tensor *k1 = T(TESK_TYPE_F16, {3, 80, 384}, "k1");
    tesk_tensor *mel = T(TESK_TYPE_F32, {3000, 80}, "mel");
    // mel81 has 81 channels against the kernel's 80, and batched has 2 on axis 3.
    tesk_tensor *mel81 = T(TESK_TYPE_F32, {3000, 81}, "mel81");
    tesk_tensor *batched = T(TESK_TYPE_F32, {3000, 80, 1, 2}, "batched");
    tesk_tensor *k3 = T(TESK_TYPE_F16, {3, 3, 3, 32}, "k3");
    // For conv_3d_direct, vol's 8 on axis 3 and k3's 32 must equal channels times batches and
    // channels times outputs: 4 x 7 = 28 and 4 x 3 = 12 both miss.
    tesk_tensor *vol = T(TESK_TYPE_F32, {10, 10, 10, 8}, "vol");
    // cols is 6 wide: with 4 channels K = 6 / 4 = 1 and 1 x 4 is not 6; with 2 channels and
    // padding 4, (5 - 1) + 3 - 8 = -1 leaves no output.
    tesk_tensor *cols = T(TESK_TYPE_F32, {6, 5}, "cols");
    tesk_tensor *icols = T(TESK_TYPE_I32, {12, 5}, "icols");
    tesk_tensor *kt = T(TESK_TYPE_F32, {3, 6, 4}, "kt");
    tesk_tensor *sig = T(TESK_TYPE_F32, {20, 4}, "sig");
    tesk_tensor *seq = T(TESK_TYPE_F32, {4, 3}, "seq");
    // flat has 2 channels on axis 1 against kt's 4 on axis 2.
    tesk_tensor *flat = T(TESK_TYPE_F32, {10, 2}, "flat");

    // The im2col_3d cases pass their channel count directly: 0 and 2 to the 31 fail the same range
    // test.
    expect_refusals({
        {"im2col 2-D channels", [&] { tesk_im2col(ctx, k2, img5, 1, 1, 0, 0, 1, 1, true, TESK_TYPE_F16); },
         "a->ne[2] == b->ne[2]"},
        {"im2col too narrow", [&] { tesk_im2col(ctx, k2, thin, 1, 1, 0, 0, 1, 1, true, TESK_TYPE_F16); },
         "(OW > 0) && \"b too small compared to a\""},
        {"im2col height tested before width",
         [&] { tesk_im2col(ctx, k2, tiny, 1, 1, 0, 0, 1, 1, true, TESK_TYPE_F16); },
         "(!is_2D || OH > 0) && \"b too small compared to a\""},
        {"im2col zero stride", [&] { tesk_im2col(ctx, k2, img, 0, 1, 0, 0, 1, 1, true, TESK_TYPE_F16); },
         "s > 0"},
        {"im2col negative stride",
         [&] { tesk_im2col(ctx, k1, mel, -1, 0, 0, 0, 1, 0, false, TESK_TYPE_F16); }, "s > 0"},
        {"im2col 1-D channels", [&] { tesk_im2col(ctx, k1, mel81, 1, 0, 0, 0, 1, 0, false, TESK_TYPE_F16); },
         "b->ne[1] == a->ne[1]"},
        {"im2col 1-D batch of batches",
         [&] { tesk_im2col(ctx, k1, batched, 1, 0, 0, 0, 1, 0, false, TESK_TYPE_F16); }, "b->ne[3] == 1"},
        {"conv_1d channels", [&] { tesk_conv_1d(ctx, k1, mel81, 1, 1, 1); }, "b->ne[1] == a->ne[1]"},
        {"im2col_3d without channels",
         [&] { tesk_im2col_3d(ctx, k3, vol, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, TESK_TYPE_F16); },
         "IC > 0 && IC <= INT32_MAX"},
        {"im2col_3d channel count beyond a word",
         [&] { tesk_im2col_3d(ctx, k3, vol, INT64_C(1) << 31, 1, 1, 1, 0, 0, 0, 1, 1, 1, TESK_TYPE_F16); },
         "IC > 0 && IC <= INT32_MAX"},
        {"im2col_3d depth tested first",
         [&] {
             // Reshaping vol to [10, 50, 2, 8] leaves a depth of 2 against the kernel's 3, while
             // width 10 and height 50 still fit, so only the depth test fails.
             tesk_im2col_3d(ctx, k3, tesk_reshape_4d(ctx, vol, 10, 50, 2, 8), 4, 1, 1, 1, 0, 0, 0, 1, 1, 1,
                            TESK_TYPE_F16);
         },
         "(OD > 0) && \"b too small compared to a\""},
        {"col2im_1d width not a multiple", [&] { tesk_col2im_1d(ctx, cols, 1, 4, 0); }, "K_OC == K * oc"},
        {"col2im_1d integer columns", [&] { tesk_col2im_1d(ctx, icols, 1, 4, 0); },
         "a->type == TESK_TYPE_F32 || a->type == TESK_TYPE_F16 || a->type == TESK_TYPE_BF16"},
        {"col2im_1d zero stride", [&] { tesk_col2im_1d(ctx, cols, 0, 2, 0); }, "s0 > 0"},
        {"col2im_1d negative padding", [&] { tesk_col2im_1d(ctx, cols, 1, 2, -1); }, "p0 >= 0"},
        {"col2im_1d padding eats the output", [&] { tesk_col2im_1d(ctx, cols, 1, 2, 4); },
         "K > 0 && T_out > 0"},
        {"conv_transpose_1d padding", [&] { tesk_conv_transpose_1d(ctx, kt, sig, 1, 1, 1); }, "p0 == 0"},
        {"conv_transpose_1d dilation", [&] { tesk_conv_transpose_1d(ctx, kt, sig, 1, 0, 2); }, "d0 == 1"},
        {"conv_transpose_1d channels", [&] { tesk_conv_transpose_1d(ctx, kt, flat, 1, 0, 1); },
         "a->ne[2] == b->ne[1]"},
        {"conv_2d_direct channels", [&] { tesk_conv_2d_direct(ctx, k2, img5, 1, 1, 0, 0, 1, 1); },
         "a->ne[2] == b->ne[2]"},
        {"conv_2d_dw_direct kernel with channels",
         [&] { tesk_conv_2d_dw_direct(ctx, k2, img, 1, 1, 0, 0, 1, 1); }, "a->ne[2] == 1"},
        {"conv_3d_direct kernel count",
         [&] { tesk_conv_3d_direct(ctx, k3, vol, 1, 1, 1, 0, 0, 0, 1, 1, 1, 4, 2, 7); },
         "a->ne[3] == (int64_t) c * oc"},
        {"conv_3d_direct batch count",
         [&] { tesk_conv_3d_direct(ctx, k3, vol, 1, 1, 1, 0, 0, 0, 1, 1, 1, 4, 3, 8); },
         "b->ne[3] == (int64_t) c * n"},
        {"conv_transpose_2d channels", [&] { tesk_conv_transpose_2d(ctx, k2, img, 2); },
         "a->ne[3] == b->ne[2]"},
        {"pool_1d window wider than the input", [&] { tesk_pool_1d(ctx, seq, TESK_OP_POOL_MAX, 5, 2, 0); },
         "ne[0] > 0"},
        {"pool_1d zero stride", [&] { tesk_pool_1d(ctx, seq, TESK_OP_POOL_MAX, 2, 0, 0); }, "s > 0"},
        {"pool_2d window taller than the input",
         [&] { tesk_pool_2d(ctx, seq, TESK_OP_POOL_AVG, 2, 4, 1, 1, 0.0f, 0.0f); }, "ne[1] > 0"},
    });
}

TEST_F(OpsCtorB, ResamplingSortingAttentionAndRecurrenceRefusals) {
    tesk_tensor *img = T(TESK_TYPE_F32, {10, 12, 4, 2}, "img");
    // img16 with factor 1 and mode 3 reports the factor; img with factor 2 and mode 3 then reports
    // the mode.
    tesk_tensor *img16 = T(TESK_TYPE_F16, {10, 12, 4, 2}, "img16");
    tesk_tensor *seq = T(TESK_TYPE_F32, {4, 3}, "seq");
    tesk_tensor *seq16 = T(TESK_TYPE_F16, {4, 3}, "seq16");
    tesk_tensor *rect = T(TESK_TYPE_F32, {5, 4}, "rect");
    tesk_tensor *ints = T(TESK_TYPE_I32, {4, 3}, "ints");
    tesk_tensor *q = T(TESK_TYPE_F32, {64, 10, 8, 1}, "q");
    tesk_tensor *k = T(TESK_TYPE_F16, {64, 100, 2, 1}, "k");
    // k48's heads of 48 cannot be multiplied with q's heads of 64.
    tesk_tensor *k48 = T(TESK_TYPE_F16, {48, 100, 2, 1}, "k48");
    tesk_tensor *v = T(TESK_TYPE_F16, {64, 100, 2, 1}, "v");
    // v2 has 2 batches against q's 1.
    tesk_tensor *v2 = T(TESK_TYPE_F16, {64, 100, 2, 2}, "v2");
    tesk_tensor *mask32 = T(TESK_TYPE_F32, {100, 10}, "mask32");
    // mask_heads has 3 heads, which do not divide q's 8.
    tesk_tensor *mask_heads = T(TESK_TYPE_F16, {100, 10, 3}, "mask_heads");
    tesk_tensor *sx = T(TESK_TYPE_F32, {3, 16, 2}, "sx");
    // A width-5 kernel over 3 columns leaves 3 - 5 + 1 = -1 tokens.
    tesk_tensor *c5 = T(TESK_TYPE_F32, {5, 16}, "c5");
    tesk_tensor *s = T(TESK_TYPE_F32, {16, 8, 4, 2}, "s");
    tesk_tensor *x = T(TESK_TYPE_F32, {8, 4, 5, 2}, "x");
    tesk_tensor *dt = T(TESK_TYPE_F32, {4, 5, 2}, "dt");
    // A_full has 16 values per head where A has 1, and with 2 kept states only the one-value form
    // is accepted.
    tesk_tensor *A_full = T(TESK_TYPE_F32, {16, 4}, "A_full");
    tesk_tensor *A = T(TESK_TYPE_F32, {1, 4}, "A");
    tesk_tensor *B = T(TESK_TYPE_F32, {16, 1, 5, 2}, "B");
    tesk_tensor *ids = T(TESK_TYPE_I32, {2}, "ids");
    tesk_tensor *img3 = T(TESK_TYPE_F32, {6, 13, 7}, "img3");
    // rel has 6 rows where 4 positions need 2 x 4 - 1 = 7; heights 3 and 4 would miss the size
    // too, but the height test is reported first.
    tesk_tensor *rel = T(TESK_TYPE_F32, {16, 6}, "rel");
    tesk_tensor *rk = T(TESK_TYPE_F32, {64, 4, 10}, "rk");
    // rk9 has 9 tokens against rk's 10.
    tesk_tensor *rk9 = T(TESK_TYPE_F32, {64, 4, 9}, "rk9");
    tesk_tensor *tf = T(TESK_TYPE_F32, {64, 4}, "tf");
    tesk_tensor *state = T(TESK_TYPE_F32, {64 * 64 * 4, 2}, "state");
    // 2 x (16384 + 1) = 32770 values, where 64 x 64 x 4 x 2 = 32768 are needed.
    tesk_tensor *bad_state = T(TESK_TYPE_F32, {64 * 64 * 4 + 1, 2}, "bad_state");

    // Among these, both reflect paddings must stay below the row length 4, abs(-4) is not below
    // the width 4, the transposed roll has no unit element step, and 5 exceeds the 4 columns of
    // seq for both top-k forms.
    expect_refusals({
        {"upscale by 1 before the mode", [&] { tesk_upscale(ctx, img16, 1, 3); }, "scale_factor > 1"},
        {"upscale kind out of range", [&] { tesk_upscale(ctx, img, 2, 3); },
         "(mode & 0xFF) < TESK_SCALE_MODE_COUNT"},
        {"antialias with bicubic", [&] { tesk_upscale_ext(ctx, img, 5, 5, 4, 2, 0x202); },
         "!(mode & TESK_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == TESK_SCALE_MODE_BILINEAR"},
        {"interpolate half floats", [&] { tesk_interpolate(ctx, img16, 5, 5, 4, 2, 0); },
         "a->type == TESK_TYPE_F32"},
        {"pad_reflect_1d as wide as the row", [&] { tesk_pad_reflect_1d(ctx, seq, 4, 0); }, "p0 < a->ne[0]"},
        {"pad_reflect_1d right side", [&] { tesk_pad_reflect_1d(ctx, seq, 0, 4); }, "p1 < a->ne[0]"},
        {"pad_reflect_1d negative", [&] { tesk_pad_reflect_1d(ctx, seq, -1, 0); }, "p0 >= 0"},
        {"pad_reflect_1d half floats", [&] { tesk_pad_reflect_1d(ctx, seq16, 1, 1); },
         "a->type == TESK_TYPE_F32"},
        {"roll by a full width", [&] { tesk_roll(ctx, seq, -4, 0, 0, 0); }, "abs(shift0) < a->ne[0]"},
        {"roll of a transposed tensor", [&] { tesk_roll(ctx, tesk_transpose(ctx, seq), 0, 0, 0, 0); },
         "a->nb[0] == tesk_type_size(a->type)"},
        {"tri of a non-square matrix", [&] { tesk_tri(ctx, rect, TESK_TRI_TYPE_UPPER); },
         "a->ne[0] == a->ne[1]"},
        {"fill of integers", [&] { tesk_fill(ctx, ints, 1.0f); },
         "a->type == TESK_TYPE_F32 || a->type == TESK_TYPE_F16"},
        {"fill_inplace of a transposed tensor",
         [&] { tesk_fill_inplace(ctx, tesk_transpose(ctx, seq), 1.0f); }, "tesk_is_contiguous(a)"},
        {"top_k beyond the row", [&] { tesk_top_k(ctx, seq, 5); }, "a->ne[0] >= k"},
        {"argsort_top_k beyond the row", [&] { tesk_argsort_top_k(ctx, seq, 5); }, "a->ne[0] >= k"},
        {"flash_attn_ext slopes without mask",
         [&] { tesk_flash_attn_ext(ctx, q, k, v, nullptr, 1, 0.5f, 0); }, "mask"},
        {"flash_attn_ext float mask", [&] { tesk_flash_attn_ext(ctx, q, k, v, mask32, 1, 0, 0); },
         "mask->type == TESK_TYPE_F16"},
        {"flash_attn_ext mask heads", [&] { tesk_flash_attn_ext(ctx, q, k, v, mask_heads, 1, 0, 0); },
         "q->ne[2] % mask->ne[2] == 0"},
        {"flash_attn_ext key width", [&] { tesk_flash_attn_ext(ctx, q, k48, v, nullptr, 1, 0, 0); },
         "tesk_can_mul_mat(k, q)"},
        {"flash_attn_ext value batches", [&] { tesk_flash_attn_ext(ctx, q, k, v2, nullptr, 1, 0, 0); },
         "q->ne[3] == v->ne[3]"},
        {"ssm_conv kernel wider than the input", [&] { tesk_ssm_conv(ctx, sx, c5); }, "n_t >= 0"},
        {"ssm_scan keeping states with a full A", [&] { tesk_ssm_scan(ctx, s, x, dt, A_full, B, B, ids, 2); },
         "K == 1"},
        {"ssm_scan no kept state", [&] { tesk_ssm_scan(ctx, s, x, dt, A, B, B, ids, 0); }, "K >= 1"},
        {"ssm_scan state count beyond a word",
         [&] { tesk_ssm_scan(ctx, s, x, dt, A, B, B, ids, INT64_C(1) << 31); }, "K <= INT32_MAX"},
        {"ssm_scan float ids", [&] { tesk_ssm_scan(ctx, s, x, dt, A, B, B, A, 1); },
         "ids->type == TESK_TYPE_I32"},
        {"win_part with an empty window", [&] { tesk_win_part(ctx, img3, 0); }, "w > 0"},
        {"win_part of a 4-D tensor", [&] { tesk_win_part(ctx, img, 2); }, "a->ne[3] == 1"},
        {"get_rel_pos different heights", [&] { tesk_get_rel_pos(ctx, rel, 3, 4); }, "qh == kh"},
        {"get_rel_pos table size", [&] { tesk_get_rel_pos(ctx, rel, 4, 4); },
         "2*MAX(qh, kh) - 1 == a->ne[1]"},
        {"rwkv_wkv6 state size", [&] { tesk_rwkv_wkv6(ctx, rk, rk, rk, tf, rk, bad_state); },
         "tesk_nelements(state) == S * S * H * n_seqs"},
        {"rwkv_wkv6 value tokens", [&] { tesk_rwkv_wkv6(ctx, rk, rk9, rk, tf, rk, state); },
         "v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens"},
        {"gated_linear_attn gate tokens", [&] { tesk_gated_linear_attn(ctx, rk, rk, rk, rk9, state, 1); },
         "g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens"},
        {"rwkv_wkv7 b tokens", [&] { tesk_rwkv_wkv7(ctx, rk, rk, rk, rk, rk, rk9, state); },
         "b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens"},
        {"rwkv_wkv7 strided state",
         [&] { tesk_rwkv_wkv7(ctx, rk, rk, rk, rk, rk, rk, tesk_transpose(ctx, state)); },
         "tesk_is_contiguous(state)"},
    });

    // Without a mask and without slopes attention is accepted; flash_attn_back never is.
    EXPECT_EQ(tesk_flash_attn_ext(ctx, q, k, v, nullptr, 1, 0, 0)->src[3], nullptr);
    EXPECT_DEATH(tesk_flash_attn_back(ctx, q, k, v, q, true),
                 "TODO: adapt to tesk_flash_attn_ext\\(\\) changes");
}

TEST_F(OpsCtorB, CustomTrainingAndNewerRefusals) {
    tesk_tensor *logits = T(TESK_TYPE_F32, {10, 4}, "logits");
    tesk_tensor *labels3 = T(TESK_TYPE_F32, {10, 3}, "labels3");
    tesk_tensor *param = T(TESK_TYPE_F32, {10, 4}, "param");
    tesk_set_param(param);
    // plain lacks the parameter flag; AdamW given plain and mismatched tensors reports the flag
    // before any shape test.
    tesk_tensor *plain = T(TESK_TYPE_F32, {10, 4}, "plain");
    // six, seven16 and three have the wrong count or type for AdamW's 7 and SGD's 2
    // hyperparameters.
    tesk_tensor *six = T(TESK_TYPE_F32, {6}, "six");
    tesk_tensor *seven16 = T(TESK_TYPE_F16, {7}, "seven16");
    tesk_tensor *three = T(TESK_TYPE_F32, {3}, "three");
    tesk_tensor *lower = T(TESK_TYPE_F32, {5, 5, 2}, "lower");
    // rect is 5 x 4 per plane; with uni also set the square test is reported, so the shape tests
    // come before the mode test.
    tesk_tensor *rect = T(TESK_TYPE_F32, {5, 4, 2}, "rect");
    tesk_tensor *rhs = T(TESK_TYPE_F32, {3, 5, 2}, "rhs");
    tesk_tensor *q = T(TESK_TYPE_F32, {128, 4, 6, 2}, "q");
    tesk_tensor *gate = T(TESK_TYPE_F32, {1, 4, 6, 2}, "gate");
    // gate3 is 3 wide, while the gate must be 1 or 128 wide and beta must be 1 wide.
    tesk_tensor *gate3 = T(TESK_TYPE_F32, {3, 4, 6, 2}, "gate3");
    tesk_tensor *state = T(TESK_TYPE_F32, {128, 128, 4, 2}, "state");
    tesk_tensor *iq = T(TESK_TYPE_F32, {32, 4, 6, 2}, "iq");
    tesk_tensor *ik = T(TESK_TYPE_F32, {32, 1, 50, 2}, "ik");
    tesk_tensor *iw = T(TESK_TYPE_F32, {4, 6, 1, 2}, "iw");
    tesk_tensor *imask32 = T(TESK_TYPE_F32, {50, 6}, "imask32");
    // imask0 has 0 on axis 3.
    tesk_tensor *imask0 = T(TESK_TYPE_F16, {50, 6, 1, 0}, "imask0");
    // mix15 fails hc == 4, mix20 fails hc > 0, and mix24 passes both, so the 3-wide base is the
    // one refused.
    tesk_tensor *mix15 = T(TESK_TYPE_F32, {15, 7}, "mix15");
    tesk_tensor *mix20 = T(TESK_TYPE_F32, {20, 7}, "mix20");
    tesk_tensor *mix24 = T(TESK_TYPE_F32, {24, 7}, "mix24");
    tesk_tensor *base24 = T(TESK_TYPE_F32, {24}, "base24");
    tesk_tensor *hx = T(TESK_TYPE_F32, {32, 4, 7}, "hx");
    // hw_tokens has 6 token columns against hx's 7.
    tesk_tensor *hw_tokens = T(TESK_TYPE_F32, {4, 6}, "hw_tokens");
    tesk_tensor *px = T(TESK_TYPE_F32, {32, 7}, "px");
    tesk_tensor *post = T(TESK_TYPE_F32, {4, 7}, "post");
    // comb3 has 3 on axis 0 where the 4 streams are needed.
    tesk_tensor *comb3 = T(TESK_TYPE_F32, {3, 4, 7}, "comb3");

    // The backward loss given the [10, 4] logits as its gradient fails the scalar test.
    expect_refusals({
        {"cross_entropy_loss shapes", [&] { tesk_cross_entropy_loss(ctx, logits, labels3); },
         "tesk_are_same_shape(a, b)"},
        {"cross_entropy_loss_back gradient not scalar",
         [&] { tesk_cross_entropy_loss_back(ctx, logits, logits, logits); }, "tesk_is_scalar(a)"},
        {"adamw on a non-parameter before any shape test",
         [&] { tesk_opt_step_adamw(ctx, plain, six, six, six, six); }, "a->flags & TESK_TENSOR_FLAG_PARAM"},
        {"adamw moment shape", [&] { tesk_opt_step_adamw(ctx, param, param, six, param, six); },
         "tesk_are_same_shape(a, m)"},
        {"adamw six parameters", [&] { tesk_opt_step_adamw(ctx, param, param, param, param, six); },
         "tesk_nelements(adamw_params) == 7"},
        {"adamw half-float parameters",
         [&] { tesk_opt_step_adamw(ctx, param, param, param, param, seven16); },
         "adamw_params->type == TESK_TYPE_F32"},
        {"sgd three parameters", [&] { tesk_opt_step_sgd(ctx, param, param, three); },
         "tesk_nelements(params) == 2"},
        {"sgd on a non-parameter", [&] { tesk_opt_step_sgd(ctx, plain, plain, three); },
         "a->flags & TESK_TENSOR_FLAG_PARAM"},
        {"solve_tri unit diagonal after the shape tests",
         [&] { tesk_solve_tri(ctx, lower, rhs, true, true, true); }, "lower && left && !uni"},
        {"solve_tri upper", [&] { tesk_solve_tri(ctx, lower, rhs, true, false, false); },
         "lower && left && !uni"},
        {"solve_tri not square", [&] { tesk_solve_tri(ctx, rect, rhs, true, true, true); },
         "a->ne[0] == a->ne[1]"},
        {"gated_delta_net no kept state", [&] { tesk_gated_delta_net(ctx, q, q, q, gate, gate, state, 0); },
         "K >= 1"},
        {"gated_delta_net state count beyond a word",
         [&] { tesk_gated_delta_net(ctx, q, q, q, gate, gate, state, INT64_C(1) << 31); }, "K <= INT32_MAX"},
        {"gated_delta_net gate width", [&] { tesk_gated_delta_net(ctx, q, q, q, gate3, gate, state, 1); },
         "g->ne[0] == 1 || g->ne[0] == S_v"},
        {"gated_delta_net beta width", [&] { tesk_gated_delta_net(ctx, q, q, q, gate, gate3, state, 1); },
         "beta->ne[0] == 1"},
        {"lightning_indexer float mask", [&] { tesk_lightning_indexer(ctx, iq, ik, iw, imask32); },
         "mask->type == TESK_TYPE_F16"},
        {"lightning_indexer empty mask batches", [&] { tesk_lightning_indexer(ctx, iq, ik, iw, imask0); },
         "mask->ne[3] > 0"},
        {"dsv4_hc_comb three streams", [&] { tesk_dsv4_hc_comb(ctx, mix15, three, base24, 1e-6f, 1); },
         "hc == 4"},
        {"dsv4_hc_comb no stream count", [&] { tesk_dsv4_hc_comb(ctx, mix20, three, base24, 1e-6f, 1); },
         "hc > 0"},
        {"dsv4_hc_comb passes to the shape tests",
         [&] { tesk_dsv4_hc_comb(ctx, mix24, three, three, 1e-6f, 1); }, "base->ne[0] == hc_mix_dim"},
        {"dsv4_hc_comb no pass", [&] { tesk_dsv4_hc_comb(ctx, mix24, three, base24, 1e-6f, 0); },
         "n_iter > 0"},
        {"dsv4_hc_pre token count", [&] { tesk_dsv4_hc_pre(ctx, hx, hw_tokens); },
         "weights->ne[1] == n_tokens"},
        {"dsv4_hc_pre_gated plain weights", [&] { tesk_dsv4_hc_pre_gated(ctx, hx, post, 1.0f); },
         "weights->ne[0] == n_embd"},
        {"dsv4_hc_post comb streams", [&] { tesk_dsv4_hc_post(ctx, px, hx, post, comb3); },
         "comb->ne[0] == hc"},
    });
}

}  // namespace
