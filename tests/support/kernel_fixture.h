// Test helpers for the CPU kernel suites: a tensor context with data, typed
// element access at a tensor's own strides, random fills, sentinel fills and
// the plain scalar conversions the references are written in.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "cpu_compute.h"
#include "tesk-cpu.h"
#include "tesk.h"

namespace kt {

struct Ctx {
    tesk_context *ctx;
    explicit Ctx(size_t mb = 64) {
        tesk_init_params p = {mb * 1024 * 1024, nullptr, false};
        ctx = tesk_context_create(p);
        tesk_cpu_init();
    }
    ~Ctx() { tesk_context_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    operator tesk_context *() const { return ctx; }
};

inline uint32_t f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float f32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Exact value of a half, field by field.
inline float half_to_f32(uint16_t h) {
    const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
    float v;
    if (e == 0) {
        v = ldexpf((float)m, -24);
    } else if (e == 31) {
        v = m ? NAN : INFINITY;
    } else {
        v = ldexpf((float)(m | 0x400), e - 25);
    }
    return (h & 0x8000) ? -v : v;
}

// Float to half: round to nearest even in double arithmetic, overflow to
// infinity, every NaN 0x7E00 with its sign.
inline uint16_t f32_to_half(float f) {
    const uint16_t sign = (uint16_t)((f32_bits(f) >> 16) & 0x8000);
    if (std::isnan(f)) return sign | 0x7E00;
    const double a = fabs((double)f);
    if (a >= 65520.0) return sign | 0x7C00;
    if (a < ldexp(1.0, -14)) return sign | (uint16_t)nearbyint(a * ldexp(1.0, 24));
    int e;
    frexp(a, &e);
    int E = e - 1;
    double q = nearbyint((a / ldexp(1.0, E) - 1.0) * 1024.0);
    if (q == 1024.0) {
        q = 0;
        E++;
    }
    return sign | (uint16_t)((E + 15) << 10) | (uint16_t)q;
}

inline float bf16_to_f32(uint16_t h) {
    return f32_from_bits((uint32_t)h << 16);
}

inline uint16_t f32_to_bf16(float f) {
    const uint32_t u = f32_bits(f);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return (uint16_t)((u >> 16) | 0x40);
    return (uint16_t)((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

inline char *elem_addr(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Value of a plain-typed element as a float (I32 converted).
inline float get_f(const tesk_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char *p = elem_addr(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F32:
            return *(const float *)p;
        case TESK_TYPE_F16:
            return half_to_f32(*(const uint16_t *)p);
        case TESK_TYPE_BF16:
            return bf16_to_f32(*(const uint16_t *)p);
        case TESK_TYPE_I32:
            return (float)*(const int32_t *)p;
        default:
            abort();
    }
}

inline void set_f(tesk_tensor *t, float v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    char *p = elem_addr(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F32:
            *(float *)p = v;
            break;
        case TESK_TYPE_F16:
            *(uint16_t *)p = f32_to_half(v);
            break;
        case TESK_TYPE_BF16:
            *(uint16_t *)p = f32_to_bf16(v);
            break;
        case TESK_TYPE_I32:
            *(int32_t *)p = (int32_t)v;
            break;
        default:
            abort();
    }
}

// Flat index to coordinates over the tensor's extents.
inline void coords(const tesk_tensor *t, int64_t i, int64_t c[4]) {
    c[0] = i % t->ne[0];
    i /= t->ne[0];
    c[1] = i % t->ne[1];
    i /= t->ne[1];
    c[2] = i % t->ne[2];
    c[3] = i / t->ne[2];
}

// Uniform values in [lo, hi) into every element of a plain-typed tensor.
inline void fill_uniform(tesk_tensor *t, std::mt19937 &rng, float lo = -2.0f, float hi = 2.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    for (int64_t i = 0; i < tesk_nelements(t); i++) {
        int64_t c[4];
        coords(t, i, c);
        float v = d(rng);
        if (t->type == TESK_TYPE_I32) v = std::floor(v * 1000.0f);
        set_f(t, v, c[0], c[1], c[2], c[3]);
    }
}

// Every byte of the tensor's data (a base tensor, not a view) set to b.
inline void fill_bytes(tesk_tensor *t, uint8_t b) {
    memset(t->data, b, tesk_nbytes(t));
}

inline std::vector<uint8_t> bytes_of(const tesk_tensor *t) {
    const uint8_t *p = (const uint8_t *)t->data;
    return std::vector<uint8_t>(p, p + tesk_nbytes(t));
}

// Computes a graph on a kept pool of nth workers that sleep when idle, so
// that suites looping over thread counts neither respawn threads nor spin.
inline tesk_status run(tesk_cgraph *gf, int nth) {
    struct pools {
        tesk_threadpool *p[9] = {};
        ~pools() {
            for (tesk_threadpool *t : p) tesk_threadpool_free(t);
        }
    };
    static pools kept;
    if (nth < 1 || nth > 8) return compute_graph(gf, nth);
    if (kept.p[nth] == nullptr) kept.p[nth] = new_quiet_pool(nth);
    return compute_graph(gf, nth, kept.p[nth]);
}

inline tesk_cgraph *graph_of(tesk_context *ctx, tesk_tensor *out) {
    tesk_cgraph *gf = tesk_new_graph(ctx);
    tesk_build_forward_expand(gf, out);
    return gf;
}

}  // namespace kt
