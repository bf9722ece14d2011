// Operation kinds: numbering, name and symbol tables, sub-kind queries and
// the gated-activation node builder.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tesk-impl.h"

namespace {

TEST(OpKinds, NumberingAndTables) {
    struct {
        tesk_op op;
        int value;
        const char *name;
        const char *symbol;
    } cases[] = {
        {TESK_OP_NONE, 0, "NONE", "none"},
        {TESK_OP_ADD1, 4, "ADD1", "x+y"},
        {TESK_OP_SQRT, 10, "SQRT", "\xE2\x88\x9Ax"},
        {TESK_OP_SUM, 14, "SUM", "\xCE\xA3x"},
        {TESK_OP_MUL_MAT, 29, "MUL_MAT", "X*Y"},
        {TESK_OP_SET, 33, "SET", "y-\\>view(x)"},
        {TESK_OP_CPY, 34, "CPY", "x-\\>y"},
        {TESK_OP_FLASH_ATTN_EXT, 74, "FLASH_ATTN_EXT", "flash_attn_ext(x)"},
        {TESK_OP_SOLVE_TRI, 85, "SOLVE_TRI", "A X = B, A triangular, solve X"},
        {TESK_OP_UNARY, 91, "UNARY", "unary(x)"},
        {TESK_OP_OPT_STEP_ADAMW, 98, "OPT_STEP_ADAMW", "adamw(x)"},
        {TESK_OP_GLU, 100, "GLU", "glu(x)"},
    };
    // For sampled ops, checks that the enum value, the name table and the symbol table line up.
    for (const auto &c : cases) {
        EXPECT_EQ((int)c.op, c.value) << c.name;
        EXPECT_STREQ(tesk_op_name(c.op), c.name);
        EXPECT_STREQ(tesk_op_symbol(c.op), c.symbol);
    }
    // Every slot is filled and names are unique.
    std::set<std::string> names;
    // Every slot below TESK_OP_COUNT needs a name and a symbol; ASSERT stops before a null reaches
    // the set.
    for (int i = 0; i < TESK_OP_COUNT; i++) {
        ASSERT_NE(tesk_op_name((tesk_op)i), nullptr);
        ASSERT_NE(tesk_op_symbol((tesk_op)i), nullptr);
        names.insert(tesk_op_name((tesk_op)i));
    }
    // 101 distinct names: no two slots share a name.
    EXPECT_EQ(names.size(), 101u);

    EXPECT_STREQ(tesk_unary_op_name(TESK_UNARY_OP_ABS), "ABS");
    EXPECT_STREQ(tesk_unary_op_name(TESK_UNARY_OP_SILU), "SILU");
    // These numeric values are pinned because nodes store the sub-kind as a plain word; the tests
    // below write 10 and 2.
    EXPECT_EQ((int)TESK_UNARY_OP_SILU, 10);
    EXPECT_STREQ(tesk_unary_op_name(TESK_UNARY_OP_TRUNC), "TRUNC");
    EXPECT_EQ((int)TESK_UNARY_OP_TRUNC, 21);
    EXPECT_STREQ(tesk_glu_op_name(TESK_GLU_OP_REGLU), "REGLU");
    EXPECT_STREQ(tesk_glu_op_name(TESK_GLU_OP_SWIGLU), "SWIGLU");
    EXPECT_STREQ(tesk_glu_op_name(TESK_GLU_OP_SWIGLU_CLAMP), "SWIGLU_CLAMP");
    EXPECT_EQ((int)TESK_GLU_OP_SWIGLU_CLAMP, 6);
}

// Each test gets a fresh 64 KiB context, freed in TearDown.
class OpNodes : public ::testing::Test {
  protected:
    void SetUp() override {
        tesk_init_params params = {64 * 1024, nullptr, true};
        ctx = tesk_context_create(params);
    }
    void TearDown() override { tesk_context_free(ctx); }
    tesk_context *ctx = nullptr;
};

TEST_F(OpNodes, DescriptionNamesTheSubKind) {
    tesk_tensor *t = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    t->op = TESK_OP_UNARY;
    // Word 0 of the op parameters holds the sub-kind; 10 is SILU, as the value check above pins.
    tesk_set_op_params_i32(t, 0, 10);
    EXPECT_STREQ(tesk_op_desc(t), "SILU");
    EXPECT_EQ(tesk_get_unary_op(t), TESK_UNARY_OP_SILU);
    // Asking a unary node for its gated kind aborts with the assertion text shown.
    EXPECT_DEATH(tesk_get_glu_op(t), "TESK_ASSERT\\(tensor->op == TESK_OP_GLU\\) failed");

    t->op = TESK_OP_GLU;
    // 2 is SWIGLU, as the next two checks confirm.
    tesk_set_op_params_i32(t, 0, 2);
    EXPECT_STREQ(tesk_op_desc(t), "SWIGLU");
    EXPECT_EQ(tesk_get_glu_op(t), TESK_GLU_OP_SWIGLU);
    EXPECT_DEATH(tesk_get_unary_op(t), "TESK_ASSERT\\(tensor->op == TESK_OP_UNARY\\) failed");

    // For a plain op, the description falls back to the op name.
    t->op = TESK_OP_ADD;
    EXPECT_STREQ(tesk_op_desc(t), "ADD");
}

TEST_F(OpNodes, ParameterWordsKeepFloatBits) {
    tesk_tensor *t = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    // The float's raw bits are stored. -0.375 = -1.5 * 2^-2, so sign 1, exponent 125 and fraction
    // 0x400000 give 0xBEC00000.
    tesk_set_op_params_f32(t, 3, -0.375f);
    EXPECT_EQ((uint32_t)t->op_params[3], 0xBEC00000u);
    EXPECT_EQ(tesk_get_op_params_f32(t, 3), -0.375f);
    const int32_t words[2] = {7, -9};
    // The 8 bytes fill words 0 and 1.
    tesk_set_op_params(t, words, sizeof(words));
    EXPECT_EQ(tesk_get_op_params_i32(t, 0), 7);
    EXPECT_EQ(tesk_get_op_params_i32(t, 1), -9);
}

TEST_F(OpNodes, GatedNodeShapesAndParameters) {
    tesk_tensor *a = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 7, 3);
    tesk_tensor *b = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 7, 3);

    // With no b, the node uses halves of a's first dimension: 7 / 2 gives 3.
    tesk_tensor *single = tesk_glu_impl(ctx, a, nullptr, TESK_GLU_OP_GEGLU, true);
    EXPECT_EQ(single->ne[0], 3);  // halved toward zero
    EXPECT_EQ(single->ne[1], 3);
    EXPECT_EQ(single->op, TESK_OP_GLU);
    EXPECT_EQ(single->src[0], a);
    EXPECT_EQ(single->src[1], nullptr);
    EXPECT_EQ(single->op_params[0], (int32_t)TESK_GLU_OP_GEGLU);
    // The last bool argument lands in word 1, and all later words stay 0.
    EXPECT_EQ(single->op_params[1], 1);
    for (int i = 2; i < 16; i++) EXPECT_EQ(single->op_params[i], 0);

    // With a separate b, the output keeps a's full shape.
    tesk_tensor *split = tesk_glu_impl(ctx, a, b, TESK_GLU_OP_SWIGLU, false);
    EXPECT_EQ(split->ne[0], 7);
    EXPECT_EQ(split->ne[1], 3);
    EXPECT_EQ(split->src[1], b);
    EXPECT_EQ(split->op_params[1], 0);

    tesk_tensor *h = tesk_new_tensor_2d(ctx, TESK_TYPE_F16, 7, 3);
    tesk_tensor *other = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 7, 4);
    // Both inputs must share a type; f16 against f32 aborts.
    EXPECT_DEATH(tesk_glu_impl(ctx, a, h, TESK_GLU_OP_REGLU, false),
                 "TESK_ASSERT\\(a->type == b->type\\) failed");
    // Both inputs must share a shape; 3 rows against 4 aborts.
    EXPECT_DEATH(tesk_glu_impl(ctx, a, other, TESK_GLU_OP_REGLU, false),
                 "TESK_ASSERT\\(tesk_are_same_shape\\(a, b\\)\\) failed");
    tesk_tensor *gapped = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 8, 2, 2);
    // A stride of 1000 bytes for dimension 2 breaks the contiguity that the builder requires of a.
    gapped->nb[2] = 1000;
    EXPECT_DEATH(tesk_glu_impl(ctx, gapped, nullptr, TESK_GLU_OP_REGLU, false),
                 "TESK_ASSERT\\(tesk_is_contiguous_1\\(a\\)\\) failed");
}

}  // namespace
