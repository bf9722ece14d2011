// The CPU rotary embedding kernels: every pair layout (adjacent, split, the
// multi-section modes and the vision mode), F32 and F16 rows, partial
// rotation with an offset, frequency factors and the context-extension ramp,
// each against a double-precision reference written from the rules, for 1 to
// 8 threads; plus the inverse rotation and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_compute.h"
#include "kernel_fixture.h"
#include "ops-norm-rope.h"

using ::testing::HasSubstr;

namespace {

// Checks the CPU rotary embedding against a double-precision model. Each RopeCase fixes a pair
// layout, element type, rotated span and scaling, and build() turns it into a forward or inverse
// rope node. The main test walks every row and recomputes each rotated pair from
// reference_angle(); for multi-section modes it also uses the stream and restart index that
// multi_stream() picks, and it expects values outside the rotated span unchanged. Other tests
// check that the inverse node restores the input, that interleaved sections cycle through the four
// position streams, and that bad modes, sizes and offsets stop at the named assertion.
struct RopeCase {
    tesk_type type;
    // A TESK_ROPE_TYPE_* value; modes with the MULTI bit set read four position streams per
    // position and go through the multi constructors.
    int mode;
    int64_t ne[4];  // head dims, heads, positions, batch
    // Number of rotated values counted from n_offs: n_dims/2 pairs, except in the vision mode,
    // where n_dims pairs each join value k with value k + n_dims.
    int n_dims;
    // Index of the first rotated value; build() applies it to the finished node only when it is
    // nonzero.
    int n_offs;
    // When set, a random F32 vector of n_dims/2 divisors, one per pair, scales each pair's angle.
    bool freq_factors;
    float freq_scale;
    // A nonzero value turns on the ramp between scaled and unscaled angles in reference_angle(),
    // and the magnitude boost that comes with it.
    float ext_factor;
    float attn_factor;
    // Pairs per stream for the multi-section modes; their sum is the cycle that multi_stream()
    // takes k modulo.
    int sections[4];
};

// In each case n_offs + n_dims stays within ne[0]: the second case rotates values 4 to 19 of a
// 34-value row and leaves the rest alone, and the first multi case's sections 4+6+6 cover its 16
// pairs exactly once.
const RopeCase kCases[] = {
    {TESK_TYPE_F32, TESK_ROPE_TYPE_NORMAL, {64, 3, 5, 1}, 64, 0, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},
    {TESK_TYPE_F32, TESK_ROPE_TYPE_NORMAL, {34, 2, 4, 2}, 16, 4, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},
    {TESK_TYPE_F32, TESK_ROPE_TYPE_SPLIT, {48, 3, 6, 1}, 32, 0, true, 1.0f, 0.0f, 0.7f, {0, 0, 0, 0}},
    {TESK_TYPE_F32, TESK_ROPE_TYPE_SPLIT, {40, 2, 3, 1}, 24, 8, false, 0.25f, 1.0f, 1.0f, {0, 0, 0, 0}},
    {TESK_TYPE_F16, TESK_ROPE_TYPE_NORMAL, {32, 4, 5, 1}, 32, 0, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},
    {TESK_TYPE_F16, TESK_ROPE_TYPE_SPLIT, {38, 2, 7, 1}, 20, 6, true, 0.5f, 1.0f, 1.0f, {0, 0, 0, 0}},
    {TESK_TYPE_F32, TESK_ROPE_TYPE_MULTI, {32, 2, 4, 1}, 32, 0, false, 1.0f, 0.0f, 1.0f, {4, 6, 6, 0}},
    {TESK_TYPE_F16, TESK_ROPE_TYPE_MULTI, {40, 3, 3, 1}, 24, 0, true, 1.0f, 0.0f, 1.0f, {2, 4, 4, 2}},
    {TESK_TYPE_F32,
     TESK_ROPE_TYPE_MULTI_INTERLEAVED,
     {32, 2, 5, 1},
     32,
     0,
     false,
     1.0f,
     0.0f,
     1.0f,
     {3, 3, 2, 0}},
    {TESK_TYPE_F32, TESK_ROPE_TYPE_VISION, {32, 2, 3, 1}, 16, 0, false, 1.0f, 0.0f, 1.0f, {3, 5, 0, 0}},
    {TESK_TYPE_F16, TESK_ROPE_TYPE_VISION, {24, 3, 4, 1}, 12, 0, false, 1.0f, 0.0f, 1.0f, {2, 2, 2, 0}},
};

// Shared by every constructor call and by the reference, so model and kernel use one frequency
// base, original context and ramp bounds.
const float kBase = 10000.0f;
const int kCtxOrig = 4096;
const float kBetaFast = 32.0f, kBetaSlow = 1.0f;

// Cosine and sine (times the magnitude) of pair k whose unscaled angle is
// theta, by the ramp rule, in double precision.
void reference_angle(const RopeCase &c, double theta, int64_t k, const float *ff, double *cs, double *sn) {
    float corr[2];
    // The ramp bounds come from the library's own helper, so only the blend below is modelled
    // independently.
    tesk_rope_correction_dims(c.n_dims, kCtxOrig, kBase, kBetaFast, kBetaSlow, corr);
    // Frequency factors divide pair k's angle; with none the divisor is 1.
    const double extrap = theta / (ff ? ff[k] : 1.0);
    const double interp = c.freq_scale * extrap;
    // Without the ramp the angle is the scaled one and the magnitude is attn_factor alone.
    double angle = interp, mag = c.attn_factor;
    if (c.ext_factor != 0.0f) {
        // Pairs below corr[0] get y < 0 and the full mix of ext_factor, pairs above corr[1] get
        // none; the 0.001 floor keeps a zero-width ramp from dividing by zero.
        const double y = (k - corr[0]) / std::max(0.001, (double)corr[1] - corr[0]);
        const double mix = (1.0 - std::min(1.0, std::max(0.0, y))) * c.ext_factor;
        angle = interp * (1.0 - mix) + extrap * mix;
        // Shrinking the angles also lifts the magnitude: freq_scale 0.25 gives 1 + 0.1·ln 4 ≈
        // 1.139, and 0.5 gives about 1.069.
        mag *= 1.0 + 0.1 * log(1.0 / c.freq_scale);
    }
    *cs = cos(angle) * mag;
    *sn = sin(angle) * mag;
}

// The position stream that pair k of a multi-section mode follows, and the
// index its angle counts from (the vision mode restarts at each section).
int multi_stream(const RopeCase &c, int64_t k, int64_t *k_from) {
    const int *s = c.sections;
    const int total = s[0] + s[1] + s[2] + s[3];
    // Streams repeat with period total: with sections 4, 6, 6, 0, pair 20 lands in sector 4, the
    // first of stream 1.
    const int sector = (int)(k % total);
    *k_from = 0;
    if (c.mode == TESK_ROPE_TYPE_MULTI_INTERLEAVED) {
        // Sectors are dealt out in turns of three, so sections 3, 3, 2, 0 give streams 0, 1, 2, 0,
        // 1, 2, 0, 1 over sectors 0 to 7; a sector past 3 times its turn's section goes to stream
        // 3.
        if (sector % 3 == 1 && sector < 3 * s[1]) return 1;
        if (sector % 3 == 2 && sector < 3 * s[2]) return 2;
        if (sector % 3 == 0 && sector < 3 * s[0]) return 0;
        return 3;
    }
    // Otherwise sections are contiguous runs: 4, 6, 6, 0 maps sectors 0–3 to stream 0, 4–9 to
    // stream 1 and 10–15 to stream 2.
    int stream = sector < s[0] ? 0 : sector < s[0] + s[1] ? 1 : sector < s[0] + s[1] + s[2] ? 2 : 3;
    if (c.mode == TESK_ROPE_TYPE_VISION) {
        // With sections 3, 5, 0, 0 and 16 pairs, pair 13 (sector 5, stream 1) restarts at pair 11,
        // so its angle advances by two steps.
        const int starts[4] = {0, s[0], s[0] + s[1], s[0] + s[1] + s[2]};
        // The stream restarted at the last pair whose sector opened it.
        for (int64_t j = k; j >= 0; j--) {
            if ((int)(j % total) == starts[stream]) {
                *k_from = j;
                break;
            }
        }
    }
    return stream;
}

// Chooses the multi-section constructor whenever the mode has the MULTI bit set, and the inverse
// constructor when back is set.
tesk_tensor *build(tesk_context *ctx, const RopeCase &c, tesk_tensor *x, tesk_tensor *pos, tesk_tensor *ff,
                   bool back) {
    const bool multi = (c.mode & TESK_ROPE_TYPE_MULTI) != 0;
    tesk_tensor *out;
    if (multi) {
        out = (back ? tesk_rope_multi_back : tesk_rope_multi)(ctx, x, pos, ff, c.n_dims, c.sections, c.mode,
                                                              kCtxOrig, kBase, c.freq_scale, c.ext_factor,
                                                              c.attn_factor, kBetaFast, kBetaSlow);
    } else {
        out = (back ? tesk_rope_ext_back : tesk_rope_ext)(ctx, x, pos, ff, c.n_dims, c.mode, kCtxOrig, kBase,
                                                          c.freq_scale, c.ext_factor, c.attn_factor,
                                                          kBetaFast, kBetaSlow);
    }
    if (c.n_offs) tesk_rope_set_n_offs(out, c.n_offs);
    return out;
}

TEST(CpuRope, EveryModeMatchesTheReference) {
    std::mt19937 rng(13);
    for (const RopeCase &c : kCases) {
        kt::Ctx ctx;
        const bool multi = (c.mode & TESK_ROPE_TYPE_MULTI) != 0;
        tesk_tensor *x = tesk_new_tensor_4d(ctx, c.type, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        kt::fill_uniform(x, rng, -2.0f, 2.0f);
        // Stream s of position i2 sits at index i2 + s·ne[2].
        tesk_tensor *pos = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, c.ne[2] * (multi ? 4 : 1));
        std::uniform_int_distribution<int32_t> p(0, 300);
        // Positions run up to 300; the first is then forced to 0, so at least one row is checked
        // at a zero angle.
        for (int64_t i = 0; i < tesk_nelements(pos); i++) ((int32_t *)pos->data)[i] = p(rng);
        ((int32_t *)pos->data)[0] = 0;
        tesk_tensor *ff = nullptr;
        if (c.freq_factors) {
            // Drawn from 0.5 to 4, so no divisor is near zero.
            ff = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, c.n_dims / 2);
            kt::fill_uniform(ff, rng, 0.5f, 4.0f);
        }
        tesk_tensor *out = build(ctx, c, x, pos, ff, false);
        const float *ffv = ff ? (const float *)ff->data : nullptr;
        const int32_t *pv = (const int32_t *)pos->data;
        // F16 rounds both input and output, hence the looser bound; it is scaled by 1 + |want|
        // below, so it acts as a relative bound for large values.
        const double tol = c.type == TESK_TYPE_F16 ? 4e-3 : 1e-4;

        tesk_cgraph *gf = kt::graph_of(ctx, out);
        for (int nth = 1; nth <= 8; nth++) {
            // Poisoning the output before each run keeps a thread count that skips rows from
            // passing on the previous run's values.
            kt::fill_bytes(out, 0xA5);
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            for (int64_t i3 = 0; i3 < c.ne[3]; i3++) {
                for (int64_t i2 = 0; i2 < c.ne[2]; i2++) {
                    for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                        std::vector<double> want(c.ne[0]);
                        // Starting from the input means values outside the rotated span must pass
                        // through untouched.
                        for (int64_t j = 0; j < c.ne[0]; j++) want[j] = kt::get_f(x, j, i1, i2, i3);
                        // Vision pairs join k with k + n_dims, so n_dims pairs cover the row; the
                        // other modes form n_dims/2 pairs.
                        const int64_t n_pairs = c.mode == TESK_ROPE_TYPE_VISION ? c.n_dims : c.n_dims / 2;
                        for (int64_t k = 0; k < n_pairs; k++) {
                            int64_t a, b;
                            // In the adjacent layout pair k is values n_offs+2k and n_offs+2k+1;
                            // the split layouts pair n_offs+k with the value half the span later.
                            if (c.mode == TESK_ROPE_TYPE_NORMAL) {
                                a = c.n_offs + 2 * k, b = a + 1;
                            } else if (c.mode == TESK_ROPE_TYPE_VISION) {
                                a = k, b = k + c.n_dims;
                            } else {
                                a = c.n_offs + k, b = a + c.n_dims / 2;
                            }
                            double p0 = pv[i2], cs, sn;
                            int64_t k_from = 0;
                            if (multi) p0 = pv[i2 + multi_stream(c, k, &k_from) * c.ne[2]];
                            // The angle steps from where its stream started;
                            // the ramp and the factors go by k itself.
                            const double step = pow((double)kBase, -2.0 / c.n_dims);
                            reference_angle(c, p0 * pow(step, (double)(k - k_from)), k, ffv, &cs, &sn);
                            const double x0 = kt::get_f(x, a, i1, i2, i3), x1 = kt::get_f(x, b, i1, i2, i3);
                            want[a] = x0 * cs - x1 * sn;
                            want[b] = x0 * sn + x1 * cs;
                        }
                        for (int64_t j = 0; j < c.ne[0]; j++) {
                            ASSERT_NEAR(kt::get_f(out, j, i1, i2, i3), want[j], tol * (1.0 + fabs(want[j])))
                                << "mode " << c.mode << " " << tesk_type_name(c.type) << " value " << j
                                << " row " << i1 << "," << i2 << "," << i3 << ", " << nth << " threads";
                        }
                    }
                }
            }
        }
    }
}

// The inverse rotation undoes the forward one; position 0 with magnitude 1
// leaves a row exactly as it was.
TEST(CpuRope, BackwardUndoesForward) {
    std::mt19937 rng(17);
    for (const RopeCase &c : kCases) {
        // Keeps only F32 cases without the ramp and with unit magnitude, where forward and inverse
        // should cancel to within 1e-5.
        if (c.type != TESK_TYPE_F32 || c.ext_factor != 0.0f || c.attn_factor != 1.0f) continue;
        kt::Ctx ctx;
        const bool multi = (c.mode & TESK_ROPE_TYPE_MULTI) != 0;
        tesk_tensor *x = tesk_new_tensor_4d(ctx, c.type, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        kt::fill_uniform(x, rng);
        tesk_tensor *pos = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, c.ne[2] * (multi ? 4 : 1));
        for (int64_t i = 0; i < tesk_nelements(pos); i++) ((int32_t *)pos->data)[i] = (int32_t)(i * 37 % 101);
        tesk_tensor *there = build(ctx, c, x, pos, nullptr, false);
        // The inverse node takes the forward node as input, so running back's graph computes both
        // in order.
        tesk_tensor *back = build(ctx, c, there, pos, nullptr, true);
        ASSERT_EQ(kt::run(kt::graph_of(ctx, back), 3), TESK_STATUS_SUCCESS);
        for (int64_t i = 0; i < tesk_nelements(x); i++) {
            ASSERT_NEAR(((float *)back->data)[i], ((float *)x->data)[i], 1e-5) << "mode " << c.mode;
        }
    }

    kt::Ctx ctx;
    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 16, 2, 1);
    kt::fill_uniform(x, rng);
    tesk_tensor *pos = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 1);
    *(int32_t *)pos->data = 0;
    // At position 0 every cosine is exactly 1 and every sine 0, so the output must match the input
    // byte for byte.
    tesk_tensor *out = tesk_rope(ctx, x, pos, 16, TESK_ROPE_TYPE_NORMAL);
    ASSERT_EQ(kt::run(kt::graph_of(ctx, out), 2), TESK_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(out->data, x->data, tesk_nbytes(x)), 0);
}

// Interleaved sections (2, 2, 2, 0) over 8 pairs: time, height, width, time,
// height, width, time, height.
TEST(CpuRope, InterleavedSectionsCycleThroughTheStreams) {
    kt::Ctx ctx;
    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 16, 1, 1);
    // Pair k joins values k and k+8, so after rotation atan2 of those two gives the pair's angle.
    for (int j = 0; j < 16; j++) ((float *)x->data)[j] = j < 8 ? 1.0f : 0.0f;
    tesk_tensor *pos = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 4);
    // Streams 0 to 3 sit at positions 1 to 4, so each pair's angle names the stream it used.
    const int32_t p[4] = {1, 2, 3, 4};
    memcpy(pos->data, p, sizeof(p));
    const int sections[4] = {2, 2, 2, 0};
    // A frequency base of 1 keeps every pair's angle at its position.
    tesk_tensor *out = tesk_rope_multi(ctx, x, pos, nullptr, 16, sections, TESK_ROPE_TYPE_MULTI_INTERLEAVED,
                                       0, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ASSERT_EQ(kt::run(kt::graph_of(ctx, out), 1), TESK_STATUS_SUCCESS);
    const float *y = (const float *)out->data;
    // Sectors repeat every 6 pairs, so pairs 6 and 7 fall back into sectors 0 and 1.
    const int want[8] = {1, 2, 3, 1, 2, 3, 1, 2};
    for (int k = 0; k < 8; k++) EXPECT_NEAR(atan2(y[k + 8], y[k]), (double)want[k], 1e-5) << "pair " << k;
}

TEST(CpuRopeDeathTest, BrokenParametersStop) {
    // tweak overwrites op_params[15] after construction to reach the offset checks on a 16-value
    // row.
    auto run = [](int mode, int n_dims, int tweak) {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 16, 1, 2);
        memset(x->data, 0, tesk_nbytes(x));
        const bool multi = (mode & TESK_ROPE_TYPE_MULTI) != 0;
        tesk_tensor *pos = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, multi ? 8 : 2);
        memset(pos->data, 0, tesk_nbytes(pos));
        const int sections[4] = {2, 2, 2, 0};
        tesk_tensor *out = multi ? tesk_rope_multi(ctx, x, pos, nullptr, n_dims, sections, mode, 0, 10000.0f,
                                                   1.0f, 0.0f, 1.0f, 0.0f, 0.0f)
                                 : tesk_rope(ctx, x, pos, n_dims, mode);
        if (tweak == 1) out->op_params[15] = 3;   // odd offset
        if (tweak == 2) out->op_params[15] = 12;  // past the row
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    // Mode values 4 and 16 are rejected by type before any size check.
    EXPECT_DEATH(run(4, 16, 0), HasSubstr("rope type not supported"));
    EXPECT_DEATH(run(16, 16, 0), HasSubstr("rope type not supported"));
    // 18 exceeds the 16-value row, and 7 cannot form pairs.
    EXPECT_DEATH(run(TESK_ROPE_TYPE_NORMAL, 18, 0), HasSubstr("TESK_ASSERT(n_dims <= ne0) failed"));
    EXPECT_DEATH(run(TESK_ROPE_TYPE_NORMAL, 7, 0), HasSubstr("TESK_ASSERT(n_dims % 2 == 0) failed"));
    EXPECT_DEATH(run(TESK_ROPE_TYPE_NORMAL, 8, 1), HasSubstr("TESK_ASSERT(n_offs % 2 == 0) failed"));
    // Offset 12 plus 8 rotated values reaches index 20, past the 16-value row.
    EXPECT_DEATH(run(TESK_ROPE_TYPE_NORMAL, 8, 2), HasSubstr("TESK_ASSERT(n_offs + n_dims <= ne0) failed"));
    // The vision layout needs n_dims to be half the row, here 8.
    EXPECT_DEATH(run(TESK_ROPE_TYPE_VISION, 16, 0), HasSubstr("TESK_ASSERT(n_dims == ne0/2) failed"));
}

}  // namespace
