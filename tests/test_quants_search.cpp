// The three weighted scale searches: exact small cases, degenerate groups,
// code bounds, and that the chosen scale never does worse than the plain
// first guess on random groups.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tesk-quants.h"

namespace {

// Same seed mechanism as the other test file, with its own default.
uint32_t test_seed() {
    static const uint32_t seed = [] {
        const char *env = getenv("TESK_TEST_SEED");
        return env ? (uint32_t)strtoul(env, nullptr, 10) : 1234u;
    }();
    return seed;
}

// Weighted squared error of a reconstruction.
double weighted_error(const std::vector<float> &x, const std::vector<float> &w, const std::vector<float> &r) {
    double e = 0;
    for (size_t i = 0; i < x.size(); i++) e += (double)w[i] * ((double)x[i] - r[i]) * ((double)x[i] - r[i]);
    return e;
}

// Unit weights; each group lies exactly on a grid, so the search must return that grid's scale and
// codes.
TEST(ScaleSearch, ExactGroupsKeepTheirPerfectFit) {
    const float ones[4] = {1, 1, 1, 1};
    uint8_t L[4], scratch[4];
    {
        // Signed codes are stored offset by nmax: l = -4, -2, 0, 2 becomes 0, 2, 4, 6, and scale
        // -1 decodes code 0 as -1 x (0 - 4) = 4.
        const float x[4] = {4, 2, 0, -2};  // peak 4 maps to -4: l = -4, -2, 0, 2
        EXPECT_FLOAT_EQ(search_scale_signed(4, 4, x, L, ones), -1.0f);
        EXPECT_EQ(L[0], 0);
        EXPECT_EQ(L[1], 2);
        EXPECT_EQ(L[2], 4);
        EXPECT_EQ(L[3], 6);
    }
    {
        // Values decode as scale x L, so scale 1 and codes equal to x.
        const float x[4] = {0, 1, 2, 3};
        EXPECT_FLOAT_EQ(search_scale_positive(4, 3, x, L, ones), 1.0f);
        for (int i = 0; i < 4; i++) EXPECT_EQ(L[i], i);
    }
    {
        // The offset output is the negated minimum, 1.0, and values decode as scale x L - offset,
        // so L = 0 gives -1; weights come before L here, unlike the other two searches.
        const float x[4] = {-1, 0, 1, 2};
        float min_out = 0;
        EXPECT_FLOAT_EQ(search_scale_min(4, 3, x, ones, L, &min_out, scratch), 1.0f);
        EXPECT_FLOAT_EQ(min_out, 1.0f);
        for (int i = 0; i < 4; i++) EXPECT_EQ(L[i], i);
    }
}

TEST(ScaleSearch, ZeroAndConstantGroups) {
    std::vector<float> zeros(32, 0.0f), w(32, 1.0f);
    // Prefilling 99 shows any code left unwritten.
    std::vector<uint8_t> L(32, 99), scratch(32);
    EXPECT_EQ(search_scale_positive(32, 15, zeros.data(), L.data(), w.data()), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);

    L.assign(32, 99);
    EXPECT_EQ(search_scale_signed(32, 8, zeros.data(), L.data(), w.data()), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);

    L.assign(32, 99);
    float min_out = 1.0f;
    EXPECT_EQ(search_scale_min(32, 15, zeros.data(), w.data(), L.data(), &min_out, scratch.data()), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
    EXPECT_EQ(min_out, 0.0f);
    EXPECT_TRUE(std::signbit(min_out));  // the negated +0 minimum

    // A constant negative group is reproduced by the offset alone.
    std::vector<float> c(32, -0.75f);
    L.assign(32, 99);
    EXPECT_EQ(search_scale_min(32, 31, c.data(), w.data(), L.data(), &min_out, scratch.data()), 0.0f);
    EXPECT_EQ(min_out, 0.75f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
}

TEST(ScaleSearch, SubnormalRangeIsTreatedAsConstant) {
    // max - min is subnormal, so nmax / (max - min) overflows: no NaN codes.
    std::vector<float> x(32, 0.0f), w(32, 1.0f);
    // 1e-44f is subnormal; the group must come back as all zeros with offset 0.
    x[3] = 1e-44f;
    std::vector<uint8_t> L(32, 99), scratch(32);
    float min_out = 1.0f;
    const float scale = search_scale_min(32, 15, x.data(), w.data(), L.data(), &min_out, scratch.data());
    EXPECT_EQ(scale, 0.0f);
    EXPECT_EQ(min_out, 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
}

TEST(ScaleSearch, EarlierPeakSetsTheSignOfTheScale) {
    std::vector<float> x(16, 0.25f), w(16, 1.0f);
    std::vector<uint8_t> L(16);
    x[2] = 3.0f;
    x[9] = -3.0f;
    // Tied magnitudes: the first peak in index order fixes the sign, so with 3 first the scale is
    // negative and the peak takes a code below nmax = 4.
    EXPECT_LT(search_scale_signed(16, 4, x.data(), L.data(), w.data()), 0.0f);
    EXPECT_LT(L[2], 4);  // the peak takes a negative code
    x[2] = -3.0f;
    x[9] = 3.0f;
    EXPECT_GT(search_scale_signed(16, 4, x.data(), L.data(), w.data()), 0.0f);
    // After the swap the scale is positive and the peak at 2 is -3, so its code is again below 4.
    EXPECT_LT(L[2], 4);
}

// The instances the quantizers use, with random groups: codes stay in range,
// and the result is never worse than the plain first guess.
struct Instance {
    const char *kind;
    // Signed codes run 0..2nmax - 1 around nmax; min and positive codes run 0..nmax.
    int n, nmax;
};
const Instance kInstances[] = {
    {"signed", 32, 8}, {"signed", 32, 16}, {"signed", 16, 4},   {"signed", 16, 32},   {"min", 32, 15},
    {"min", 32, 31},   {"min", 16, 3},     {"positive", 8, 63}, {"positive", 16, 15},
};

TEST(ScaleSearch, RandomGroupsStayInRangeAndBeatTheFirstGuess) {
    std::mt19937 rng(test_seed());
    std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.0f, 2.0f);
    for (const Instance &inst : kInstances) {
        for (int trial = 0; trial < 300; trial++) {
            SCOPED_TRACE(testing::Message() << inst.kind << " n=" << inst.n << " nmax=" << inst.nmax
                                            << " trial=" << trial << " seed=" << test_seed());
            const int n = inst.n, nmax = inst.nmax;
            std::vector<float> x(n), w(n), r(n), r0(n);
            // Every third trial shifts values up by 0.5.
            const float offset = trial % 3 == 0 ? 0.5f : 0.0f;  // groups with a positive minimum too
            for (int i = 0; i < n; i++) {
                x[i] = std::string(inst.kind) == "positive" ? fabsf(value(rng)) : value(rng) + offset;
                w[i] = weight(rng);
            }
            std::vector<uint8_t> L(n), scratch(n);
            if (std::string(inst.kind) == "signed") {
                const float scale = search_scale_signed(n, nmax, x.data(), L.data(), w.data());
                float peak = 0;
                // peak keeps its sign and, by the strict >, the first largest magnitude, the same
                // tie rule the search uses.
                for (float v : x) peak = fabsf(v) > fabsf(peak) ? v : peak;
                for (int i = 0; i < n; i++) {
                    ASSERT_LE(L[i], 2 * nmax - 1);
                    r[i] = scale * (float)(L[i] - nmax);
                    // First guess: map the peak to -nmax and clamp to the signed code range.
                    int l = (int)std::nearbyint(-nmax / peak * x[i]);
                    l = std::min(std::max(l, -nmax), nmax - 1);
                    r0[i] = -peak / nmax * (float)l;
                }
            } else if (std::string(inst.kind) == "min") {
                float min_out;
                const float scale =
                    search_scale_min(n, nmax, x.data(), w.data(), L.data(), &min_out, scratch.data());
                // mn starts at 0, so a group whose values are all positive is measured from 0; mx
                // starts at x[0].
                float mn = 0, mx = x[0];
                for (float v : x) mn = std::min(mn, v), mx = std::max(mx, v);
                for (int i = 0; i < n; i++) {
                    ASSERT_LE(L[i], nmax);
                    r[i] = scale * (float)L[i] - min_out;
                    const int l = std::min(nmax, (int)std::nearbyint(nmax / (mx - mn) * (x[i] - mn)));
                    r0[i] = (mx - mn) / nmax * (float)l + mn;
                }
            } else {
                const float scale = search_scale_positive(n, nmax, x.data(), L.data(), w.data());
                float mx = 0;
                for (float v : x) mx = std::max(mx, v);
                for (int i = 0; i < n; i++) {
                    ASSERT_LE(L[i], nmax);
                    r[i] = scale * (float)L[i];
                    // Step mx / nmax, rounding each value to the nearest code.
                    r0[i] = mx / nmax * (float)(int)std::nearbyint(nmax / mx * x[i]);
                }
            }
            // The searches compare candidates through float sums of size sum(w x^2).
            const double e = weighted_error(x, w, r), e0 = weighted_error(x, w, r0);
            const double scale_of_sums = weighted_error(x, w, std::vector<float>(n, 0.0f));
            // Allows 1e-5 of sum w x^2 for rounding in the search's float comparisons.
            EXPECT_LE(e, e0 + 1e-5 * scale_of_sums);
        }
    }
}

}  // namespace
