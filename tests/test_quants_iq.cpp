// Lattice i-quants: the point lists against their selection rule, the decode
// grids and sign patterns, the run-time map and neighbour lists, the
// neighbour search, the decoding of hand-built blocks and the 2-bit
// quantizers (round-trip error, zero and near-zero blocks, failures).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tesk-quants-iq.h"
#include "tesk.h"

namespace {

// ---- point lists ------------------------------------------------------------------

struct ListCase {
    const char *name;
    // The point list under test, given as packed codes.
    const uint16_t *list;
    int size;
    // ncoord is the number of coordinates per code, and bits is the width of each coordinate
    // field.
    int ncoord, bits;
    bool even_ones;  // 8-value grids: an even number of level-1 fields
    bool even_sum;   // 4-value 256 grid: an even level sum
    // The fixed first and last entries of the list; only the entries between them are derived by
    // the rule.
    std::vector<uint16_t> head, tail;
};

// Returns field l of a packed code, with field 0 in the lowest bits. For example, 0x0005 with
// 2-bit fields has fields 1, 1, 0, and so on.
int field(int code, int l, int bits) {
    return (code >> (bits * l)) & ((1 << bits) - 1);
}

// Squared norm of the point whose coordinates are the odd numbers 2f + 1. For example, 0x0002 over
// 8 coordinates gives 5² + 7 * 1² = 32.
int energy(const ListCase &c, int code) {
    int e = 0;
    for (int l = 0; l < c.ncoord; l++)
        e += (2 * field(code, l, c.bits) + 1) * (2 * field(code, l, c.bits) + 1);
    return e;
}

// A code qualifies when none of its 2-bit fields is 3 (only three levels exist) and it meets its
// list's parity rule on the count of 1-fields or on the field sum.
bool candidate(const ListCase &c, int code) {
    int ones = 0, sum = 0;
    for (int l = 0; l < c.ncoord; l++) {
        const int f = field(code, l, c.bits);
        if (c.bits == 2 && f > 2) return false;
        ones += f == 1;
        sum += f;
    }
    return (!c.even_ones || ones % 2 == 0) && (!c.even_sum || sum % 2 == 0);
}

// The first six entries, shared by all four 8-coordinate lists.
const std::vector<uint16_t> kHead2 = {0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011};

std::vector<ListCase> list_cases() {
    return {
        {"256", grid_points_256, 256, 8, 2, true, false, kHead2, {0xA418, 0xA850, 0xA904}},
        {"512", grid_points_512, 512, 8, 2, true, false, kHead2, {0xAA2A, 0xAA91, 0xAAAA}},
        {"1024", grid_points_1024, 1024, 8, 2, true, false, kHead2, {0xAA28, 0xAA88, 0xAAAA}},
        {"2048", grid_points_2048, 2048, 8, 2, true, false, kHead2, {0xAAA2, 0xAAA8, 0xAAAA}},
        {"iq3_256",
         iq3_grid_points_256,
         256,
         4,
         3,
         false,
         true,
         {0, 2, 4, 9, 11, 15, 16, 18, 25, 34, 59, 61, 65, 67, 72, 74},
         {3803, 3824, 3857, 3873, 3904, 3906, 3924, 3992}},
        {"iq3_512",
         iq3_grid_points_512,
         512,
         4,
         3,
         false,
         false,
         {0, 1, 2, 5, 7, 8, 9, 10, 12, 14, 16, 17, 21, 27, 32, 34},
         {3851, 3856, 3880, 3922, 3938, 3970, 3993, 4032}},
    };
}

// Each list is its fixed head and tail plus the lowest-energy candidates in between.
TEST(IqGrids, PointListsFollowTheSelectionRule) {
    for (const ListCase &c : list_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<int> mid;
        // Only candidates strictly between the last head entry and the first tail entry are
        // considered.
        for (int code = c.head.back() + 1; code < c.tail.front(); code++)
            if (candidate(c, code)) mid.push_back(code);
        // stable_sort keeps equal-energy codes in ascending order, so the truncation below keeps
        // the lowest codes at the boundary energy.
        std::stable_sort(mid.begin(), mid.end(), [&](int a, int b) { return energy(c, a) < energy(c, b); });
        // The middle is cut to exactly the number of slots left between head and tail, then put
        // back in ascending order.
        mid.resize(c.size - c.head.size() - c.tail.size());
        std::sort(mid.begin(), mid.end());
        std::vector<uint16_t> want(c.head);
        want.insert(want.end(), mid.begin(), mid.end());
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        ASSERT_EQ(std::vector<uint16_t>(c.list, c.list + c.size), want);
        // Beyond matching the rule, the list must be strictly ascending and made only of
        // candidates.
        for (int i = 1; i < c.size; i++) ASSERT_LT(c.list[i - 1], c.list[i]);
        for (int i = 0; i < c.size; i++) ASSERT_TRUE(candidate(c, c.list[i])) << i;
    }
}

// Splits a 64-bit grid row into its eight signed bytes, with byte 0 first.
std::vector<int> row8(uint64_t r) {
    std::vector<int> v(8);
    for (int l = 0; l < 8; l++) v[l] = (int8_t)(r >> (8 * l));
    return v;
}

TEST(IqGrids, DecodeGridsFollowTheLevels) {
    using V = std::vector<int>;
    for (const uint64_t *g : {iq2_grid_256, iq2_grid_512, iq2_grid_1024}) {
        // Fields 0, 1 and 2 map to the levels 8, 25 and 43. Row 1 is code 0x0002, so field 0 is 2
        // and gives 43. Row 5 is code 0x0011, with fields 1, 0, 1, giving 25, 8, 25.
        EXPECT_EQ(row8(g[0]), V(8, 8));
        EXPECT_EQ(row8(g[1]), (V{43, 8, 8, 8, 8, 8, 8, 8}));
        EXPECT_EQ(row8(g[2]), (V{25, 25, 8, 8, 8, 8, 8, 8}));
        EXPECT_EQ(row8(g[5]), (V{25, 8, 25, 8, 8, 8, 8, 8}));
    }
    EXPECT_EQ(row8(iq2_grid_256[255]), (V{8, 25, 8, 8, 25, 43, 43, 43}));
    EXPECT_EQ(row8(iq2_grid_512[511]), V(8, 43));
    EXPECT_EQ(row8(iq2_grid_1024[1023]), V(8, 43));
    // The 1-bit grid uses the same codes with the levels -1, 0 and 1, so row 1 (code 0x0002)
    // begins with 1.
    EXPECT_EQ(row8(iq1_grid_2048[0]), V(8, -1));
    EXPECT_EQ(row8(iq1_grid_2048[1]), (V{1, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(row8(iq1_grid_2048[2]), (V{0, 0, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(row8(iq1_grid_2048[2047]), V(8, 1));
    // Every row against its list entry.
    const int k2[3] = {8, 25, 43}, k1[3] = {-1, 0, 1};
    const struct {
        const uint16_t *list;
        const uint64_t *grid;
        int n;
        const int *levels;
    } grids[] = {{grid_points_256, iq2_grid_256, 256, k2},
                 {grid_points_512, iq2_grid_512, 512, k2},
                 {grid_points_1024, iq2_grid_1024, 1024, k2},
                 {grid_points_2048, iq1_grid_2048, 2048, k1}};
    for (const auto &g : grids) {
        for (int i = 0; i < g.n; i++) {
            const V r = row8(g.grid[i]);
            for (int l = 0; l < 8; l++) ASSERT_EQ(r[l], g.levels[field(g.list[i], l, 2)]) << i;
        }
    }
    // The 256-entry 3-bit grid maps its eight field values to these bytes, while the 512-entry
    // grid uses 2f + 1.
    const int v3[8] = {4, 12, 20, 28, 36, 44, 52, 62};
    for (int i = 0; i < 256; i++)
        for (int l = 0; l < 4; l++)
            ASSERT_EQ((iq3_grid_256[i] >> (8 * l)) & 255, (uint32_t)v3[field(iq3_grid_points_256[i], l, 3)]);
    for (int i = 0; i < 512; i++)
        for (int l = 0; l < 4; l++)
            ASSERT_EQ((iq3_grid_512[i] >> (8 * l)) & 255,
                      (uint32_t)(2 * field(iq3_grid_points_512[i], l, 3) + 1));
    // Entry 1 of the 256 list is code 2, so its first byte is v3[2] = 20 (0x14) and the rest are
    // v3[0] = 4. Entry 1 of the 512 list is code 1, so its first byte is 2 * 1 + 1 = 3.
    EXPECT_EQ(iq3_grid_256[1], 0x04040414u);
    EXPECT_EQ(iq3_grid_512[1], 0x01010103u);
}

TEST(IqGrids, SignPatternsHaveEvenParity) {
    const uint8_t first[8] = {0x00, 0x81, 0x82, 0x03, 0x84, 0x05, 0x06, 0x87};
    EXPECT_EQ(0, memcmp(iq2_sign_patterns, first, 8));
    // The low 7 bits of each pattern are its index, and bit 7 is set exactly when that makes the
    // popcount even. For example, index 1 gives 0x81.
    for (int i = 0; i < 128; i++) {
        EXPECT_EQ(iq2_sign_patterns[i] & 127, i);
        EXPECT_EQ(__builtin_popcount(iq2_sign_patterns[i]) % 2, 0);
    }
}

// ---- run-time tables ----------------------------------------------------------

struct SlotCase {
    tesk_type type;
    // Index into iq2_grid_slots where this type's tables live.
    int slot;
    const uint16_t *list;
    int size;
    // How many of the smallest distinct distances a neighbour list spans.
    int depth;
};
// IQ1_S uses slot 2 with the 2048 list and depth 3; IQ2_S uses slot 3 with depth 1.
const SlotCase kSlots[] = {{TESK_TYPE_IQ2_XXS, 0, grid_points_256, 256, 2},
                           {TESK_TYPE_IQ2_XS, 1, grid_points_512, 512, 2},
                           {TESK_TYPE_IQ1_S, 2, grid_points_2048, 2048, 3},
                           {TESK_TYPE_IQ2_S, 3, grid_points_1024, 1024, 1}};

// The map of every grid point, and for a spread of off-grid packed indices a
// neighbour list recomputed here: all points within the `depth` smallest
// distinct distances, nearest first, equal distances by ascending index.
TEST(IqGrids, MapAndNeighbourListsOfEverySlot) {
    tesk_quantize_init(TESK_TYPE_IQ2_XXS);
    tesk_quantize_init(TESK_TYPE_IQ2_XS);
    tesk_quantize_init(TESK_TYPE_IQ1_S);
    tesk_quantize_init(TESK_TYPE_IQ2_S);
    for (const SlotCase &c : kSlots) {
        SCOPED_TRACE(c.size);
        const iq2_grid_tables &t = iq2_grid_slots[c.slot];
        ASSERT_NE(t.kgrid_q2xs, nullptr);
        // The map is the inverse of the point list: a packed code maps to its position in the
        // list.
        for (int i = 0; i < c.size; i++) ASSERT_EQ(t.kmap_q2xs[c.list[i]], i);
        EXPECT_EQ(t.kmap_q2xs[0], 0);
        // Code 3 has a field equal to 3, which is never a grid point, so its map entry is
        // negative.
        EXPECT_LT(t.kmap_q2xs[3], 0);
        // Every index from 3 to 199 is probed, then every 97th one up to kIq2MapSize.
        for (int j = 3; j < kIq2MapSize; j += (j < 200 ? 1 : 97)) {
            // On-grid codes have no neighbour list.
            if (t.kmap_q2xs[j] >= 0) continue;
            std::vector<std::pair<int, int>> d;
            for (int g = 0; g < c.size; g++) {
                int s = 0;
                for (int l = 0; l < 8; l++) {
                    // Coordinates are compared as the odd values 2f + 1, so an off-grid field of 3
                    // stands for 7.
                    const int diff = 2 * field(j, l, 2) + 1 - (2 * field(c.list[g], l, 2) + 1);
                    s += diff * diff;
                }
                d.push_back({s, g});
            }
            // Pairs sort by distance and then by grid index, which gives nearest first with ties
            // in ascending index.
            std::sort(d.begin(), d.end());
            std::vector<int> want;
            // Entries are kept until a distance beyond the first `depth` distinct ones appears.
            int distinct = 0, last = -1;
            for (const auto &p : d) {
                if (p.first != last) {
                    if (++distinct > c.depth) break;
                    last = p.first;
                }
                want.push_back(p.second);
            }
            // A negative map value m marks an offset of -m - 1 into the neighbour array. There,
            // list[0] holds the count and the next list[0] entries hold grid indices.
            const uint16_t *list = t.kneighbors_q2xs + (-t.kmap_q2xs[j] - 1);
            ASSERT_EQ(std::vector<int>(list + 1, list + 1 + list[0]), want) << "packed index " << j;
        }
    }
}

// The 4-value grids: every code mapped, lists of the nearest 2 (256) or 3
// (512) distinct distances, nearest first, ties by ascending index.
TEST(IqGrids, ThreeBitMapsAndNeighbourLists) {
    tesk_quantize_init(TESK_TYPE_IQ3_XXS);
    tesk_quantize_init(TESK_TYPE_IQ3_S);
    const struct {
        int slot, size, depth, off_grid;
        const uint16_t *list;
    } cases[] = {{0, 256, 2, 3840, iq3_grid_points_256}, {1, 512, 3, 3584, iq3_grid_points_512}};
    for (const auto &c : cases) {
        const iq3_grid_tables &t = iq3_grid_slots[c.slot];
        for (int i = 0; i < c.size; i++) ASSERT_EQ(t.kmap_q3xs[c.list[i]], i);
        int off = 0;
        for (int code = 0; code < 4096; code++) {
            if (t.kmap_q3xs[code] >= 0) continue;
            off++;
            std::vector<std::pair<int, int>> d;
            for (int g = 0; g < c.size; g++) {
                int s = 0;
                for (int l = 0; l < 4; l++) {
                    // 2 * (f - f') equals the difference of the odd values 2f + 1, matching the
                    // distance used for the 2-bit grids.
                    const int diff = 2 * (field(code, l, 3) - field(c.list[g], l, 3));
                    s += diff * diff;
                }
                d.push_back({s, g});
            }
            std::sort(d.begin(), d.end());
            std::vector<int> want;
            int distinct = 0, last = -1;
            for (const auto &p : d) {
                if (p.first != last) {
                    if (++distinct > c.depth) break;
                    last = p.first;
                }
                want.push_back(p.second);
            }
            // Each list must reach the full depth, whatever its ties.
            ASSERT_GE((int)want.size(), c.depth);
            const uint16_t *list = t.kneighbors_q3xs + (-t.kmap_q3xs[code] - 1);
            ASSERT_EQ(std::vector<int>(list + 1, list + 1 + list[0]), want) << "code " << code;
        }
        EXPECT_EQ(off, c.off_grid);
    }
    const int8_t *grid = iq3_grid_slots[0].kgrid_q3xs;
    // A second init of an already built grid keeps the same tables.
    init_iq3_grid(256);
    EXPECT_EQ(iq3_grid_slots[0].kgrid_q3xs, grid);
    // Free clears the pointers; freeing the already empty 512 slot afterwards does nothing.
    tesk_quantize_free();
    EXPECT_EQ(iq3_grid_slots[0].kgrid_q3xs, nullptr);
    free_iq3_grid(512);  // empty: nothing happens
    EXPECT_DEATH(init_iq3_grid(300), "grid_size == 256");
    const std::vector<float> x(3 * 512, 1.0f);
    // The buffer holds 3 rows of 2 blocks at 110 bytes each, enough for either 3-bit format.
    std::vector<uint8_t> q(3 * 2 * 110);
    // With the tables freed, quantizing stops at the grid check.
    EXPECT_DEATH(tesk_quantize_iq3_xxs(x.data(), q.data(), 1, 256, nullptr),
                 "kgrid_q3xs && \"forgot to call tesk_quantize_init\\(\\)\\?\"");
    tesk_quantize_init(TESK_TYPE_IQ3_XXS);
    tesk_quantize_init(TESK_TYPE_IQ3_S);
    // Three rows of 512 values make 6 blocks: 588 / 6 = 98 bytes per iq3_xxs block and 660 / 6 =
    // 110 per iq3_s block.
    EXPECT_EQ(tesk_quantize_iq3_xxs(x.data(), q.data(), 3, 512, nullptr), 588u);
    EXPECT_EQ(tesk_quantize_iq3_s(x.data(), q.data(), 3, 512, nullptr), 660u);
    EXPECT_EQ(tesk_quantize_iq3_s(x.data(), q.data(), 0, 512, nullptr), 0u);
    // 300 is not a multiple of QK_K.
    EXPECT_DEATH(tesk_quantize_iq3_s(x.data(), q.data(), 1, 300, nullptr), "n_per_row%QK_K == 0");
    tesk_quantize_free();
}

TEST(IqGrids, SetUpAndReleaseAreIdempotent) {
    tesk_quantize_init(TESK_TYPE_IQ2_XXS);
    const int8_t *grid = iq2_grid_slots[0].kgrid_q2xs;
    // Initializing a slot that is already built keeps its grid pointer.
    init_iq2_grid(TESK_TYPE_IQ2_XXS);
    EXPECT_EQ(iq2_grid_slots[0].kgrid_q2xs, grid);
    tesk_quantize_init(TESK_TYPE_IQ1_S);
    const int32_t *map = iq2_grid_slots[2].kmap_q2xs;
    // IQ1_S and IQ1_M share slot 2, so the second init reuses the map built by the first.
    tesk_quantize_init(TESK_TYPE_IQ1_M);
    EXPECT_EQ(iq2_grid_slots[2].kmap_q2xs, map);
    tesk_quantize_free();
    // A single free empties every slot.
    for (const iq2_grid_tables &t : iq2_grid_slots) {
        EXPECT_EQ(t.kgrid_q2xs, nullptr);
        EXPECT_EQ(t.kmap_q2xs, nullptr);
        EXPECT_EQ(t.kneighbors_q2xs, nullptr);
    }
    free_iq2_grid(TESK_TYPE_IQ1_M);  // empty: nothing happens
    tesk_quantize_free();
    // The 2-bit setup accepts only its own types, and the 3-bit setup accepts only sizes 256 and
    // 512.
    EXPECT_DEATH(init_iq2_grid(TESK_TYPE_Q4_0), "type == TESK_TYPE_IQ2_XXS");
    EXPECT_DEATH(init_iq3_grid(128), "grid_size == 256 \\|\\| grid_size == 512");
}

TEST(IqGrids, NeighbourSearchKeepsTheFirstOfEqualErrors) {
    // Three constant grid rows of 1, 5 and 3. An input of 2 lies at equal error from rows 0 and 2.
    int8_t grid[3 * 8];
    for (int l = 0; l < 8; l++) {
        grid[l] = 1;
        grid[8 + l] = 5;
        grid[16 + l] = 3;
    }
    float x[8], w[8];
    for (int l = 0; l < 8; l++) {
        x[l] = 2.0f;  // halfway between 1 and 3
        w[l] = 1.0f;
    }
    int8_t levels[8];
    // A list is a count followed by candidate rows. Here row 2 comes before row 0, so row 2 wins
    // the tie; in list2 row 0 comes first and wins.
    const uint16_t list[] = {3, 2, 0, 1};
    EXPECT_EQ(search_grid_neighbours(list, grid, x, w, 1.0f, levels), 2);
    const uint16_t list2[] = {3, 0, 2, 1};
    EXPECT_EQ(search_grid_neighbours(list2, grid, x, w, 1.0f, levels), 0);
    // The levels written for the winner are (grid value - 1) / 2, so row 0 (value 1) gives 0.
    EXPECT_EQ(levels[0], 0);
    const uint16_t list3[] = {2, 1, 2};
    // With scale 0 every candidate has the same error, so the first one, row 1, is kept; its value
    // 5 gives the level (5 - 1) / 2 = 2.
    EXPECT_EQ(search_grid_neighbours(list3, grid, x, w, 0.0f, levels), 1);  // scale 0: all equal
    EXPECT_EQ(levels[7], 2);
    const uint16_t empty[] = {0};
    // A list with no candidates is rejected.
    EXPECT_DEATH(search_grid_neighbours(empty, grid, x, w, 1.0f, levels), "num_neighbors > 0");
}

// ---- decoding of hand-built blocks -------------------------------------------

TEST(IqDecode, FieldsSelectRowsSignsAndScales) {
    std::vector<float> y(256);
    {  // iq2_s: high bits 3 pick rows 768..1023, signs stored raw, low nibble for the first 16 values
        block_iq2_s b;
        memset(&b, 0, sizeof b);
        b.d = tesk_fp32_to_fp16(1.0f);
        // qs[0] = 255 together with the high bits 3 selects row 255 + 3 * 256 = 1023. The sign
        // byte 0x81 negates values 0 and 7.
        b.qs[0] = 255;
        b.qh[0] = 3;
        b.qs[32] = 0x81;
        b.scales[0] = 0x21;  // codes 1 and 2
        tesk_dequantize_row_iq2_s(&b, y.data(), 256);
        const std::vector<int> r = row8(iq2_grid_1024[1023]);
        // The factor is (0.5 + code) * 0.25 * d: code 1 gives 1.5 * 0.25 for values 0..15, code 2
        // gives 2.5 * 0.25 for values 16..31, and code 0 gives 0.5 * 0.25 on row 0 (all 8).
        EXPECT_EQ(y[0], -1.5f * 0.25f * r[0]);
        EXPECT_EQ(y[1], 1.5f * 0.25f * r[1]);
        EXPECT_EQ(y[7], -1.5f * 0.25f * r[7]);
        EXPECT_EQ(y[16], 2.5f * 0.25f * 8);
        EXPECT_EQ(y[32], 0.5f * 0.25f * 8);
    }
    {  // iq2_xxs: scale code in the top four bits, pattern index from bit 7k
        block_iq2_xxs b;
        memset(&b, 0, sizeof b);
        b.d = tesk_fp32_to_fp16(2.0f);
        uint8_t *rec = (uint8_t *)b.qs;
        // Record byte 1 selects the row for values 8..15; pattern index 1 is 0x81, so values 8 and
        // 15 are negated.
        rec[1] = 1;                                  // group 1: row 1 (43 8 8 ...)
        const uint32_t w = (15u << 28) | (1u << 7);  // group 1 pattern 1 = 0x81
        memcpy(rec + 4, &w, 4);
        tesk_dequantize_row_iq2_xxs(&b, y.data(), 256);
        // Scale code 15 gives 15.5, multiplied by d = 2 and by 0.25.
        EXPECT_EQ(y[8], -15.5f * 2.0f * 0.25f * 43);
        EXPECT_EQ(y[9], 15.5f * 2.0f * 0.25f * 8);
        EXPECT_EQ(y[15], -15.5f * 2.0f * 0.25f * 8);
    }
    {  // iq3_s: a set high bit picks rows 256..511
        block_iq3_s b;
        memset(&b, 0, sizeof b);
        b.d = tesk_fp32_to_fp16(1.0f);
        // qs[1] selects the row for values 4..7, and bit 1 of qh adds 256. The sign bit 4 negates
        // value 4.
        b.qs[1] = 3;
        b.qh[0] = 2;
        b.scales[0] = 0x03;
        b.signs[0] = 0x10;
        tesk_dequantize_row_iq3_s(&b, y.data(), 256);
        const uint32_t r = iq3_grid_512[256 + 3];
        // Scale code 3 gives the factor 7 seen here. Values 0..3 use row 0 of the 512 grid, whose
        // bytes are 2 * 0 + 1 = 1, hence y[0] = 7.
        EXPECT_EQ(y[4], -7.0f * (float)(r & 255));
        EXPECT_EQ(y[5], 7.0f * (float)((r >> 8) & 255));
        EXPECT_EQ(y[0], 7.0f);
    }
    {  // iq1_s: high bits 7 pick rows 1792..2047; bit 15 the negative delta
        block_iq1_s b;
        memset(&b, 0, sizeof b);
        b.d = tesk_fp32_to_fp16(1.0f);
        b.qs[0] = 255;
        // The low three bits 7 apply to group 0 only, so that group uses row 255 + 7 * 256 = 2047
        // while group 1 stays on row 0 (all -1). Scale code 2 gives the factor 2 * 2 + 1 = 5.
        b.qh[0] = (uint16_t)(7 | (2 << 12) | 0x8000);
        tesk_dequantize_row_iq1_s(&b, y.data(), 256);
        EXPECT_EQ(y[0], (1.0f - 0.125f) * 5.0f);  // last row is all +1
        EXPECT_EQ(y[8], (-1.0f - 0.125f) * 5.0f);
        // Sub-block 1 has an empty qh, so its factor is 1 and its delta is +1/8.
        EXPECT_EQ(y[32], (-1.0f + 0.125f) * 1.0f);
    }
    {  // iq1_m: the super-scale 1.0 (0x3C00) lives in the top nibbles 0, 0, 12, 3
        block_iq1_m b;
        memset(&b, 0, sizeof b);
        // The low three bits of scales[0] give factor 2 * 1 + 1 = 3 for values 0..7; values 16..23
        // have code 0 and factor 1.
        const uint16_t sc[4] = {(uint16_t)(0 << 12 | 1), 0, 12 << 12, 3 << 12};
        memcpy(b.scales, sc, 8);
        b.qh[0] = 0x80;  // group 1 of sub-block 0: negative delta
        tesk_dequantize_row_iq1_m(&b, y.data(), 256);
        EXPECT_EQ(y[0], (-1.0f + 0.125f) * 3.0f);
        EXPECT_EQ(y[8], (-1.0f - 0.125f) * 3.0f);
        EXPECT_EQ(y[16], (-1.0f + 0.125f) * 1.0f);
    }
}

// ---- 2-bit quantizers ------------------------------------------------------------

struct QuantCase {
    const char *name;
    tesk_type type;
    // Bytes per 256-value block.
    size_t bytes;
    double max_rel_rmse;  // relative rms error on Gaussian rows
};
// The formats are listed in increasing size, which the ordering check below relies on.
const QuantCase kQuant[] = {
    {"iq1_s", TESK_TYPE_IQ1_S, 50, 0.60},     {"iq1_m", TESK_TYPE_IQ1_M, 56, 0.56},
    {"iq2_xxs", TESK_TYPE_IQ2_XXS, 66, 0.40}, {"iq2_xs", TESK_TYPE_IQ2_XS, 74, 0.36},
    {"iq2_s", TESK_TYPE_IQ2_S, 82, 0.30},     {"iq3_xxs", TESK_TYPE_IQ3_XXS, 98, 0.23},
    {"iq3_s", TESK_TYPE_IQ3_S, 110, 0.20}};

std::vector<float> gaussian(int64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x) v = g(rng);
    return x;
}

// Relative RMS error: the root of the squared error divided by the squared signal.
double rel_rmse(const std::vector<float> &x, const std::vector<float> &y) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        e += (x[i] - y[i]) * (double)(x[i] - y[i]);
        s += x[i] * (double)x[i];
    }
    return std::sqrt(e / s);
}

TEST(IqQuantize, RoundTripErrorIsBounded) {
    // 3 rows of 512 values make 6 blocks, so the buffer is nrows * n / 256 * bytes.
    const int64_t nrows = 3, n = 512;
    const std::vector<float> x = gaussian(nrows * n, 7);
    std::vector<float> imatrix(n);
    // The importance values run from 0.5 to 0.5 + 6/7 and repeat every 7 columns.
    for (int64_t i = 0; i < n; i++) imatrix[i] = 0.5f + (float)(i % 7) / 7.0f;
    double previous = 1.0;
    for (const QuantCase &c : kQuant) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> q(nrows * n / 256 * c.bytes);
        const size_t written = tesk_quantize_chunk(c.type, x.data(), q.data(), 0, nrows, n, imatrix.data());
        EXPECT_EQ(written, q.size());
        EXPECT_TRUE(tesk_validate_row_data(c.type, q.data(), q.size()));
        std::vector<float> y(x.size());
        tesk_get_type_traits(c.type)->to_float(q.data(), y.data(), (int64_t)x.size());
        const double err = rel_rmse(x, y);
        EXPECT_LT(err, c.max_rel_rmse);
        // previous starts at 1.0, and each format, having more bits, must beat the one listed
        // before it.
        EXPECT_LT(err, previous) << "more bits must not do worse";
        previous = err;
    }
    tesk_quantize_free();
}

TEST(IqQuantize, ZeroAndNearZeroBlocks) {
    tesk_quantize_init(TESK_TYPE_IQ2_XXS);
    tesk_quantize_init(TESK_TYPE_IQ2_XS);
    tesk_quantize_init(TESK_TYPE_IQ2_S);
    const std::vector<float> ones(256, 1.0f);
    for (const QuantCase &c : kQuant) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(256, 0.0f);
        // Filling with 0xEE shows whether every byte of the block is written.
        std::vector<uint8_t> q(c.bytes, 0xEE);
        tesk_quantize_chunk(c.type, x.data(), q.data(), 0, 1, 256, ones.data());
        EXPECT_EQ(q, std::vector<uint8_t>(c.bytes, 0));
        // y is prefilled with 5.0, so decoding must overwrite every value with zero.
        std::vector<float> y(256, 5.0f);
        tesk_get_type_traits(c.type)->to_float(q.data(), y.data(), 256);
        EXPECT_EQ(y, x);

        // The first 32 values tiny, the rest not: those decode to the stored scale.
        x = gaussian(256, 3);
        // The first 32 values are set to zero, while the rest of the block stays Gaussian.
        for (int i = 0; i < 32; i++) x[i] = 0.0f;
        tesk_quantize_chunk(c.type, x.data(), q.data(), 0, 1, 256, ones.data());
        // Grid row 0 at scale code 0: +D for the 2- and 3-bit types, (-1 + 1/8) D for the 1-bit ones.
        tesk_fp16_t h;
        // Every format here except IQ1_M stores its half-precision super-scale in the first two
        // bytes.
        memcpy(&h, q.data(), 2);
        if (c.type == TESK_TYPE_IQ1_M) {
            uint16_t sc[4];
            // IQ1_M keeps its super-scale in the top nibbles of the four scale words at byte 48,
            // lowest nibble first, so the bytes are reassembled here.
            memcpy(sc, q.data() + 48, 8);
            h = (tesk_fp16_t)((sc[0] >> 12) | (sc[1] >> 12) << 4 | (sc[2] >> 12) << 8 | (sc[3] >> 12) << 12);
        }
        const bool one_bit = c.type == TESK_TYPE_IQ1_S || c.type == TESK_TYPE_IQ1_M;
        // -0.875 is -1 + 1/8: row 0 of the 1-bit grid (all -1) with the positive delta.
        const float d = (one_bit ? -0.875f : 1.0f) * tesk_fp16_to_fp32(h);
        // The rest of the block is non-zero, so the stored scale must be non-zero too.
        ASSERT_NE(d, 0.0f);
        tesk_get_type_traits(c.type)->to_float(q.data(), y.data(), 256);
        for (int i = 0; i < 32; i++) ASSERT_EQ(y[i], d) << i;
    }
}

TEST(IqQuantize, OneBitSizesAndFailures) {
    tesk_quantize_init(TESK_TYPE_IQ1_S);
    const std::vector<float> x = gaussian(512, 5), ones(256, 1.0f);
    std::vector<uint8_t> q(2 * 56);
    // 2 rows of one block each: 2 * 50 = 100 bytes for iq1_s and 2 * 56 = 112 for iq1_m.
    EXPECT_EQ(tesk_quantize_iq1_s(x.data(), q.data(), 2, 256, ones.data()), 100u);
    EXPECT_EQ(tesk_quantize_iq1_m(x.data(), q.data(), 2, 256, nullptr), 112u);  // w = x^2 without weights
    EXPECT_EQ(tesk_quantize_iq1_s(x.data(), q.data(), 0, 256, nullptr), 0u);
    // iq1_s needs importance weights; iq1_m does not.
    EXPECT_DEATH(tesk_quantize_iq1_s(x.data(), q.data(), 1, 256, nullptr),
                 "quant_weights && \"missing quantization weights\"");
    EXPECT_DEATH(tesk_quantize_iq1_m(x.data(), q.data(), 1, 100, nullptr), "n_per_row%QK_K == 0");
    tesk_quantize_free();
    // After free, iq1_m stops at the grid check.
    EXPECT_DEATH(tesk_quantize_iq1_m(x.data(), q.data(), 1, 256, nullptr),
                 "kgrid_q2xs && \"forgot to call tesk_quantize_init\\(\\)\\?\"");
}

TEST(IqQuantize, RowLengthsAndWeights) {
    tesk_quantize_init(TESK_TYPE_IQ2_S);
    tesk_quantize_init(TESK_TYPE_IQ2_XXS);
    const std::vector<float> x = gaussian(512, 11);
    std::vector<uint8_t> q(2 * 82, 0xEE);
    // 255 values make no whole block, so nothing is written. 300 values write exactly one 82-byte
    // block and ignore the 44 left over.
    quantize_row_iq2_s_weighted(x.data(), q.data(), 255, nullptr);
    EXPECT_EQ(q, std::vector<uint8_t>(2 * 82, 0xEE));
    quantize_row_iq2_s_weighted(x.data(), q.data(), 300, nullptr);
    EXPECT_NE(q[81], 0xEE);
    EXPECT_EQ(q[82], 0xEE);

    // Without weights the chunk quantizer matches the reference row by row.
    std::vector<uint8_t> a(2 * 82), b(2 * 82);
    // 2 rows of 82 bytes.
    EXPECT_EQ(tesk_quantize_iq2_s(x.data(), a.data(), 2, 256, nullptr), 164u);
    tesk_quantize_row_iq2_s_ref(x.data(), b.data(), 256);
    tesk_quantize_row_iq2_s_ref(x.data() + 256, b.data() + 82, 256);
    EXPECT_EQ(a, b);

    // An odd number of negatives: the cheapest value changes side, keeping parity even.
    std::vector<float> g(256, 1.0f);
    // One negative in group 0 (values 0..7) is an odd count, but sign patterns have even parity.
    // Value 5, with w x² = 0.0001, is the cheapest to flip, so the stored signs are bits 3 and 5.
    g[3] = -1.0f;
    g[5] = 0.01f;  // the smallest w x^2 of group 0
    std::vector<uint8_t> xxs(66);
    quantize_row_iq2_xxs_weighted(g.data(), xxs.data(), 256, std::vector<float>(256, 1.0f).data());
    uint32_t word;
    // The read skips the 2-byte scale and the first word of the first 8-byte record; the second
    // word holds group 0's pattern index in its low 7 bits.
    memcpy(&word, xxs.data() + 2 + 4, 4);
    const uint8_t signs = iq2_sign_patterns[word & 127];
    EXPECT_EQ(signs, (1u << 3) | (1u << 5));
    std::vector<float> y(256);
    tesk_dequantize_row_iq2_xxs(xxs.data(), y.data(), 256);
    EXPECT_LT(y[3], 0.0f);
    EXPECT_GT(y[0], 0.0f);

    // iq2_xxs needs weights, and 200 is not a multiple of QK_K.
    EXPECT_DEATH(tesk_quantize_iq2_xxs(x.data(), q.data(), 1, 256, nullptr),
                 "quant_weights && \"missing quantization weights\"");
    EXPECT_DEATH(tesk_quantize_iq2_xs(x.data(), q.data(), 1, 200, x.data()), "n_per_row%QK_K == 0");
    tesk_quantize_free();
    // Once freed, iq2_xxs stops at its grid check and iq2_s at its map check.
    EXPECT_DEATH(tesk_quantize_iq2_xxs(x.data(), q.data(), 1, 256, x.data()),
                 "kgrid_q2xs && \"forgot to call tesk_quantize_init\\(\\)\\?\"");
    EXPECT_DEATH(tesk_quantize_iq2_s(x.data(), q.data(), 1, 256, nullptr),
                 "kmap_q2xs && \"forgot to call tesk_quantize_init\\(\\)\\?\"");
}

}  // namespace
