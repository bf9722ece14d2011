// Weighted scale searches: for one short group of values, the scale (and for
// search_scale_min an offset) and integer codes with a small weighted squared
// error. The chunk quantizers of the 32-value types and the K-quants call them.
#include <math.h>

#include "tesk-quants.h"

// Codes are non-negative, 0..nmax, and the result is the least-squares scale Sxl / Sll of the
// final codes, where Sxl = sum(w x l) and Sll = sum(w l^2). weights must hold n entries, since
// they are read without a null check.
float search_scale_positive(int n, int nmax, const float *x, uint8_t *L, const float *weights) {
    float max = 0.0f;
    for (int i = 0; i < n; ++i) max = x[i] > max ? x[i] : max;
    // Any group whose largest value is at most 1e-15 gets all-zero codes and scale 0. This covers
    // groups that are all negative, because max starts at 0.
    if (max < 1e-15f) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        return 0.0f;
    }
    float iscale = (float)nmax / max;

    float best_err = 0.0f;
    {
        const float scale = 1.0f / iscale;
        for (int i = 0; i < n; ++i) {
            const float diff = x[i] - (float)nearest_int(iscale * x[i]) * scale;
            best_err += weights[i] * diff * diff;
        }
    }
    // Tries eight neighbouring inverse scales, (nmax + 0.1 step) / max for step -4..4 except 0.
    // For example, nmax 15 and step -4 give 14.6 / max. Only a strictly lower weighted error
    // replaces the starting one.
    for (int step = -4; step <= 4; ++step) {
        if (step == 0) continue;
        const float iscale_k = (0.1f * (float)step + (float)nmax) / max;
        const float scale_k = 1.0f / iscale_k;
        float err = 0.0f;
        for (int i = 0; i < n; ++i) {
            int l = nearest_int(iscale_k * x[i]);
            l = l < nmax ? l : nmax;
            const float diff = x[i] - (float)l * scale_k;
            err += weights[i] * diff * diff;
        }
        if (err < best_err) {
            best_err = err;
            iscale = iscale_k;
        }
    }

    // The final codes are clamped on both sides. The two sums start the refinement below.
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        int l = nearest_int(iscale * x[i]);
        l = l < 0 ? 0 : (l < nmax ? l : nmax);
        L[i] = (uint8_t)l;
        sumlx += weights[i] * x[i] * (float)l;
        suml2 += weights[i] * (float)(l * l);
    }
    // Coordinate refinement: move one code at a time while that raises Sxl^2 / Sll.
    for (int pass = 0; pass < 5; ++pass) {
        int changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = weights[i];
            const int l = L[i];
            float slx = sumlx - w * x[i] * (float)l;
            float sl2 = suml2 - w * (float)(l * l);
            // The step is skipped when removing value i leaves a non-positive sum, which would
            // make the division below meaningless or flip the sign of the scale.
            if (!(slx > 0.0f && sl2 > 0.0f)) continue;
            // This is the code that best fits x[i] under the scale of the remaining values, x[i] /
            // (slx / sl2).
            int new_l = nearest_int(x[i] * sl2 / slx);
            new_l = new_l < 0 ? 0 : (new_l < nmax ? new_l : nmax);
            if (new_l == l) continue;
            slx += w * x[i] * (float)new_l;
            sl2 += w * (float)(new_l * new_l);
            // Compares Sxl'^2 / Sll' with Sxl^2 / Sll cross-multiplied, so no division is needed.
            // A larger ratio means a smaller weighted error at the optimal scale.
            if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i] = (uint8_t)new_l;
                sumlx = slx;
                suml2 = sl2;
                ++changed;
            }
        }
        // The refinement stops after a pass with no accepted change, or after five passes at most.
        if (!changed) break;
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// Fits x ~ scale * l + min with codes 0..nmax and min never positive. It writes -min, which is
// never negative, to min_out and returns the scale. n must be at least 1 because x[0] is read
// first. scratch must hold n bytes.
float search_scale_min(int n, int nmax, const float *x, const float *weights, uint8_t *L, float *min_out,
                       uint8_t *scratch) {
    float min = x[0], max = x[0];
    float sum_w = weights[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        sum_w += weights[i];
        sum_x += weights[i] * x[i];
    }
    // Clamping min to 0 keeps the offset at or below zero even for groups that are all positive.
    if (min > 0.0f) min = 0.0f;
    // A range so small that its inverse overflows would turn codes into NaN:
    // such a group is treated like a constant one.
    const float iscale = max > min ? (float)nmax / (max - min) : 0.0f;
    if (!(max > min) || !isfinite(iscale)) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        *min_out = -min;
        return 0.0f;
    }

    // The baseline error comes from the plain linear map from min..max onto 0..nmax.
    float scale = 1.0f / iscale;
    float best_err = 0.0f;
    for (int i = 0; i < n; ++i) {
        int l = nearest_int(iscale * (x[i] - min));
        l = l < 0 ? 0 : (l < nmax ? l : nmax);
        L[i] = (uint8_t)l;
        const float diff = scale * (float)l + min - x[i];
        best_err += weights[i] * diff * diff;
    }

    // 37 level counts from nmax - 0.9 to nmax + 0.9; each gets a least-squares scale and offset.
    for (int step = 0; step <= 36; ++step) {
        // For nmax 15, step 0 gives 14.1 / (max - min), step 18 gives 15.0 and step 36 gives 15.9.
        const float iscale_s = (0.05f * (float)step - 0.9f + (float)nmax) / (max - min);
        float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float t = iscale_s * (x[i] - min);
            const int l = t > 0.0f ? nearest_int(t < (float)nmax ? t : (float)nmax) : 0;
            scratch[i] = (uint8_t)l;
            const float w = weights[i];
            sum_l += w * (float)l;
            sum_l2 += w * (float)(l * l);
            sum_xl += w * (float)l * x[i];
        }
        // D is the determinant of the 2x2 weighted normal equations. It is not positive when all
        // weighted codes are equal, so those tries are skipped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (!(D > 0.0f)) continue;
        // The offset comes from Cramer's rule. When it comes out positive, the scale is refitted
        // alone with the offset 0; sum_l2 is positive here because D > 0.
        float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        float this_scale;
        if (this_min > 0.0f) {
            this_min = 0.0f;
            this_scale = sum_xl / sum_l2;
        } else {
            this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        }
        float err = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float diff = this_scale * (float)scratch[i] + this_min - x[i];
            err += weights[i] * diff * diff;
        }
        // Only a strictly lower error replaces the codes, scale and offset. Otherwise the baseline
        // from the linear map stays.
        if (err < best_err) {
            for (int i = 0; i < n; ++i) L[i] = scratch[i];
            best_err = err;
            scale = this_scale;
            min = this_min;
        }
    }
    *min_out = -min;
    return scale;
}

// Codes are stored as nmax + l, giving 0..2 nmax - 1. A null weights pointer means weights of x^2.
// The returned scale multiplies l and can be negative.
float search_scale_signed(int n, int nmax, const float *x, uint8_t *L, const float *weights) {
    float peak = 0.0f, amax = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            peak = x[i];
        }
    }
    if (amax < 1e-15f) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        return 0.0f;
    }

    // Signed codes l in -nmax..nmax-1; the sums for one inverse scale.
    auto sums = [&](float iscale, float *sumlx, float *suml2) {
        float slx = 0.0f, sl2 = 0.0f;
        for (int i = 0; i < n; ++i) {
            int l = nearest_int(iscale * x[i]);
            l = l < -nmax ? -nmax : (l > nmax - 1 ? nmax - 1 : l);
            const float w = weights ? weights[i] : x[i] * x[i];
            slx += w * x[i] * (float)l;
            sl2 += w * (float)(l * l);
        }
        *sumlx = slx;
        *suml2 = sl2;
    };
    auto write_codes = [&](float iscale) {
        for (int i = 0; i < n; ++i) {
            int l = nearest_int(iscale * x[i]);
            l = l < -nmax ? -nmax : (l > nmax - 1 ? nmax - 1 : l);
            L[i] = (uint8_t)(nmax + l);
        }
    };

    // The peak maps to -nmax, the one level with no positive twin. For nmax 8 and peak 2.0, iscale
    // is -4: 2.0 goes to -8, while -2.0 would give +8 and is clamped to 7.
    const float iscale = -(float)nmax / peak;  // the peak maps to -nmax
    float sumlx, suml2;
    sums(iscale, &sumlx, &suml2);
    write_codes(iscale);
    float scale = suml2 != 0.0f ? sumlx / suml2 : 0.0f;  // a NaN sum counts as non-zero
    // best is Sxl^2 / Sll, the error reduction that the least-squares scale gives.
    float best = scale * sumlx;
    // Eighteen further inverse scales, -(nmax + 0.1 step) / peak. Only a strictly larger Sxl^2 /
    // Sll, compared cross-multiplied, rewrites the codes and the scale.
    for (int step = -9; step <= 9; ++step) {
        if (step == 0) continue;
        const float iscale_k = -(0.1f * (float)step + (float)nmax) / peak;
        sums(iscale_k, &sumlx, &suml2);
        if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
            write_codes(iscale_k);
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    return scale;
}
