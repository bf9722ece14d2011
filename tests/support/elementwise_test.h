// Test helpers of the element-wise kernels: a context that owns its data,
// element access by coordinates in any float type, the reference narrowing
// rules, snapshots that put inputs back between computations, and a runner
// that computes one node for every thread count from 1 to 8.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compute.h"
#include "cpu_compute.h"
#include "tesk-cpu.h"
#include "tesk-impl.h"

namespace ew {

#if defined(__AVX2__)
constexpr bool kAvx2Build = true;
#else
constexpr bool kAvx2Build = false;
#endif

// The seed of every random fill; a failure message names it.
constexpr uint32_t kSeed = 20240611u;

struct Context {
    explicit Context(size_t bytes = 64u << 20) {
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
        tesk_cpu_init();
    }
    ~Context() { tesk_context_free(ctx); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    tesk_context *ctx;
};

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// ---- reference conversions, written from the rules and not from the kernels ----

inline float half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const int exponent = (h >> 10) & 0x1F;
    const uint32_t mantissa = h & 0x3FFu;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp((float)mantissa, -24);
    } else if (exponent == 31) {
        return from_bits(sign | 0x7F800000u | (mantissa << 13));
    } else {
        magnitude = std::ldexp(1.0f + (float)mantissa / 1024.0f, exponent - 15);
    }
    return from_bits(sign | bits(magnitude));
}

// Round to nearest even; beyond the range infinity; a NaN becomes 0x7E00 with its sign.
inline uint16_t float_to_half(float f) {
    const uint16_t sign = (uint16_t)((bits(f) >> 16) & 0x8000u);
    if (std::isnan(f)) return (uint16_t)(sign | 0x7E00u);
    const double a = std::fabs((double)f);
    if (a >= 65520.0) return (uint16_t)(sign | 0x7C00u);
    // The spacing of halves near a: 2^-24 below 2^-14, else 2^(e - 10) for a in [2^e, 2^(e+1)).
    int e = -14;
    if (a >= 0x1p-14) {
        int ex;
        std::frexp(a, &ex);
        e = ex - 1;
    }
    const double quantum = std::ldexp(1.0, e - 10);
    const double v = std::nearbyint(a / quantum) * quantum;  // ties to even
    if (v < 0x1p-14) return (uint16_t)(sign | (uint16_t)(v / 0x1p-24));
    int ex;
    std::frexp(v, &ex);
    const int ev = ex - 1;
    const uint16_t mant = (uint16_t)((v / std::ldexp(1.0, ev) - 1.0) * 1024.0);
    return (uint16_t)(sign | (uint16_t)((ev + 15) << 10) | mant);
}

inline float bf16_to_float(uint16_t h) {
    return from_bits((uint32_t)h << 16);
}

inline uint16_t float_to_bf16(float f) {
    const uint32_t w = bits(f);
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) return (uint16_t)((w >> 16) | 0x40u);
    return (uint16_t)((w + 0x7FFFu + ((w >> 16) & 1u)) >> 16);
}

// The value a float takes once stored in a type and read back.
inline float round_to(tesk_type type, float v) {
    if (type == TESK_TYPE_F16) return half_to_float(float_to_half(v));
    if (type == TESK_TYPE_BF16) return bf16_to_float(float_to_bf16(v));
    return v;
}

// ---- element access ---------------------------------------------------------------

inline char *element(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline float get(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char *p = element(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F16:
            return half_to_float(*(const uint16_t *)p);
        case TESK_TYPE_BF16:
            return bf16_to_float(*(const uint16_t *)p);
        case TESK_TYPE_I32:
            return (float)*(const int32_t *)p;
        default:
            return *(const float *)p;
    }
}

inline void set(tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float v) {
    char *p = element(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F16:
            *(uint16_t *)p = float_to_half(v);
            break;
        case TESK_TYPE_BF16:
            *(uint16_t *)p = float_to_bf16(v);
            break;
        case TESK_TYPE_I32:
            *(int32_t *)p = (int32_t)v;
            break;
        default:
            *(float *)p = v;
    }
}

// The stored bits of one element (16 or 32 of them).
inline uint32_t raw(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char *p = element(t, i0, i1, i2, i3);
    if (tesk_type_size(t->type) == 2) return *(const uint16_t *)p;
    return *(const uint32_t *)p;
}

template <class Fn>
void for_each_index(const tesk_tensor *t, const Fn &fn) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) fn(i0, i1, i2, i3);
}

inline void fill_random(tesk_tensor *t, std::mt19937 &rng, float lo = -2.0f, float hi = 2.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    for_each_index(
        t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(t, i0, i1, i2, i3, dist(rng)); });
}

inline void fill_values(tesk_tensor *t, const std::vector<float> &values) {
    int64_t k = 0;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        set(t, i0, i1, i2, i3, values[(size_t)(k++ % (int64_t)values.size())]);
    });
}

inline std::string shape(const tesk_tensor *t) {
    return "[" + std::to_string(t->ne[0]) + "," + std::to_string(t->ne[1]) + "," + std::to_string(t->ne[2]) +
           "," + std::to_string(t->ne[3]) + "]";
}

// Saves the data of tensors (their whole storage) so that in-place nodes and
// repeated computations start from the same inputs.
class Snapshot {
  public:
    void add(const tesk_tensor *t) {
        const tesk_tensor *base = t->view_src != nullptr ? t->view_src : t;
        for (const auto &e : saved_)
            if (e.first == base) return;
        const char *p = (const char *)base->data;
        saved_.emplace_back(base, std::vector<char>(p, p + tesk_nbytes(base)));
    }
    void restore() const {
        for (const auto &e : saved_)
            if (!e.second.empty()) memcpy(e.first->data, e.second.data(), e.second.size());
    }

  private:
    std::vector<std::pair<const tesk_tensor *, std::vector<char>>> saved_;
};

// A view of base with extents ne and element stride step elements apart; the
// rows keep base's strides. Gives sources whose elements are not packed.
inline tesk_tensor *strided_view(tesk_context *ctx, tesk_tensor *base, const int64_t ne[4], int64_t step) {
    tesk_tensor *t =
        tesk_view_4d(ctx, base, ne[0], ne[1], ne[2], ne[3], base->nb[1], base->nb[2], base->nb[3], 0);
    t->nb[0] = (size_t)step * tesk_type_size(base->type);
    return t;
}

// A view of ne inside a base tensor whose rows are pad elements longer:
// elements packed, rows apart.
inline tesk_tensor *padded_rows(tesk_context *ctx, tesk_type type, const int64_t ne[4], int64_t pad) {
    tesk_tensor *base = tesk_new_tensor_4d(ctx, type, ne[0] + pad, ne[1], ne[2], ne[3]);
    return tesk_view_4d(ctx, base, ne[0], ne[1], ne[2], ne[3], base->nb[1], base->nb[2], base->nb[3], 0);
}

const std::vector<int> kAllThreadCounts = {1, 2, 3, 4, 5, 6, 7, 8};

// Computes the graph of node for each thread count; before each run the
// inputs are put back and dst is filled with a marker, then check() compares.
inline void for_threads(tesk_context *ctx, tesk_tensor *node, const Snapshot &inputs,
                        const std::function<void(int)> &check,
                        const std::vector<int> &thread_counts = kAllThreadCounts) {
    // One pool for the whole test program: workers that sleep when idle, and
    // no thread start-up per computation.
    static tesk_threadpool *pool = new_quiet_pool(8);
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, node);
    const bool inplace = node->view_src != nullptr;
    for (int nth : thread_counts) {
        inputs.restore();
        if (!inplace) memset(node->data, 0xA5, tesk_nbytes(node));
        ASSERT_EQ(compute_graph(graph, nth, pool), TESK_STATUS_SUCCESS);
        check(nth);
        if (::testing::Test::HasFailure()) return;
    }
}

// Runs kernel as nth threads would, their shares one after the other on
// this thread, for nth = 1..8. Operations planned with one task run on one
// thread in a graph; this checks their split all the same. Only for kernels
// without a barrier; the work buffer holds a float row per thread.
inline void for_splits(tesk_compute_forward_t kernel, tesk_tensor *node, const Snapshot &inputs,
                       const std::function<void(int)> &check) {
    const int64_t row = std::max(node->ne[0], node->src[0]->ne[0]);
    const bool inplace = node->view_src != nullptr;
    for (int nth = 1; nth <= 8; nth++) {
        inputs.restore();
        if (!inplace) memset(node->data, 0xA5, tesk_nbytes(node));
        std::vector<float> work((size_t)(nth * (row + 16) + 64));
        for (int ith = 0; ith < nth; ith++) {
            tesk_compute_params params = {ith, nth, work.size() * sizeof(float), work.data(), nullptr, false};
            kernel(&params, node);
        }
        check(nth);
        if (::testing::Test::HasFailure()) return;
    }
}

// Expects two floats to be the same value (any NaN matches any NaN).
inline bool same_value(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return bits(a) == bits(b);
}

// |got - want| <= (|want| + 1) * eps, NaNs and infinities matching exactly.
inline bool close_value(float got, float want, float eps) {
    if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
    if (std::isinf(got) || std::isinf(want)) return got == want;
    return std::fabs((double)got - (double)want) <= ((double)std::fabs(want) + 1.0) * eps;
}

}  // namespace ew
