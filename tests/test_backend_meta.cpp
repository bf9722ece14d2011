// Meta backend: a device over 1..4 CPU devices, tensors cut along an axis,
// mirrored or held as partial sums; data round trips, graphs computed through
// the meta backend against a plain reference, the split-state rules and the
// error paths.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sched_backends.h"
#include "tesk-alloc.h"
#include "tesk-backend-impl.h"
#include "tesk-backend-meta.h"
#include "tesk-cpu.h"
#include "test_backend.h"

namespace {

using ss_t = tesk_backend_split_state;

// Builds a split state from zero, so counts and segments not set here stay 0: one segment repeated
// nr0 times, with counts[j] as device j's extent along the cut axis. Counts are laid out segment
// by segment, ne[s * n_devs + j], so with one segment they fill ne[0..n-1]. For example,
// make_state(AXIS_1, {2, 3}) gives ne[0] = 2, ne[1] = 3 and nr[0] = 1.
ss_t make_state(tesk_backend_split_axis axis, const std::vector<int64_t> &counts = {}, uint32_t nr0 = 1) {
    ss_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.axis = axis;
    ss.n_segments = 1;
    ss.nr[0] = nr0;
    for (size_t j = 0; j < counts.size(); j++) ss.ne[j] = counts[j];
    return ss;
}

// Weights' states by tensor name; everything else mirrored.
struct StateTable {
    // Only names a test registered appear here, and a later write under the same name replaces the
    // state. The meta device reads this map through table_cb on each lookup, so a change after
    // allocation reaches it once the tensor's cached state is dropped.
    std::map<std::string, ss_t> states;
};

// Callback handed to the meta device, where ud is the StateTable given with it. A registered name
// returns its stored state by value, and any other name, or no entry at all, is reported mirrored.
ss_t table_cb(const tesk_tensor *tensor, void *ud) {
    const StateTable *table = (const StateTable *)ud;
    auto it = table->states.find(tensor->name);
    if (it != table->states.end()) return it->second;
    return make_state(TESK_BACKEND_SPLIT_AXIS_MIRRORED);
}

// Every meta device here is built over this one compiled-in CPU device, repeated as often as
// needed, unless a test copies or wraps it.
tesk_backend_dev_t cpu_dev() {
    return tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
}

// n counts that add up to total, deliberately uneven (the first device gets the rest).
std::vector<int64_t> uneven(int64_t total, size_t n, int64_t granularity = 1) {
    // Splits total into n counts. Each device after the first takes units / (n + 1) of what is
    // left, and device 0 takes the rest, the largest share. For uneven(11, 3): 11/4 = 2 leaves 9,
    // then 9/4 = 2 leaves 7, giving {7, 2, 2}. With n = 1 the loop is skipped and the result is
    // {total}.
    std::vector<int64_t> c(n, 0);
    int64_t units = total / granularity;
    for (size_t j = 1; j < n; j++) {
        // Shares are worked out in whole units of granularity and scaled back, and units shrinks
        // by what was handed out, so every count is a multiple of granularity.
        c[j] = (units / (int64_t)(n + 1)) * granularity;
        units -= c[j] / granularity;
    }
    c[0] = units * granularity;
    return c;
}

// Harness for one meta device: the state table, the device built with table_cb over it, that
// device's buffer type, a weights context holding only tensor headers, and the buffer the weights
// land in. Call weight() for each tensor first and alloc_weights() once afterwards, because states
// are looked up by name while the buffer is laid out.
struct MetaFixture {
    StateTable table;
    tesk_backend_dev_t dev = nullptr;
    tesk_backend_buffer_type_t buft = nullptr;
    tesk_context *wctx = nullptr;
    tesk_backend_buffer_t wbuf = nullptr;

    // The same CPU device pointer n times; the meta device counts each entry as one of its
    // devices.
    explicit MetaFixture(size_t n_devs) : MetaFixture(std::vector<tesk_backend_dev_t>(n_devs, cpu_dev())) {}
    explicit MetaFixture(std::vector<tesk_backend_dev_t> devs) {
        // The device keeps &table as its user data, so later lookups read this fixture's map. The
        // same list, callback and table give back the cached device (see DeviceCacheNamesAndType).
        dev = tesk_backend_meta_device(devs.data(), devs.size(), table_cb, &table);
        buft = tesk_backend_dev_buffer_type(dev);
        // Room for 64 tensor headers; the tensors' data is placed later, by alloc_weights, in the
        // meta buffer.
        tesk_init_params p = {64 * tesk_tensor_overhead(), nullptr, true};
        wctx = tesk_context_create(p);
    }
    ~MetaFixture() {
        tesk_backend_buffer_free(wbuf);
        tesk_context_free(wctx);
    }
    // Makes a 4-D F32 tensor in the weights context. When a state is given, it is recorded under
    // that name, replacing any earlier entry; without one the tensor stays mirrored through
    // table_cb's default.
    tesk_tensor *weight(const char *name, int64_t ne0, int64_t ne1, const ss_t *state = nullptr,
                        int64_t ne2 = 1, int64_t ne3 = 1) {
        tesk_tensor *t = tesk_new_tensor_4d(wctx, TESK_TYPE_F32, ne0, ne1, ne2, ne3);
        tesk_set_name(t, name);
        if (state != nullptr) table.states[name] = *state;
        return t;
    }
    void alloc_weights() {
        // Lays out every tensor of wctx in one meta buffer, asking table_cb for each tensor's
        // state. The refusals in WeightGranularityAndSumChecks stop here. These ASSERTs return
        // only from this void method, so the calling test carries on after a failure.
        wbuf = tesk_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        ASSERT_NE(wbuf, nullptr);
        ASSERT_TRUE(tesk_backend_buffer_is_meta(wbuf));
        tesk_backend_buffer_set_usage(wbuf, TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
};

// Shared mirrored state for weights held whole on every device.
const ss_t MIRR_STATE = make_state(TESK_BACKEND_SPLIT_AXIS_MIRRORED);

// Repeatable test data: i*7 mod 23, minus 11, divided by 8 and scaled, so with scale 1 the values
// lie in [-1.375, 1.375] on a grid of eighths. For example, i = 0 gives -1.375, i = 1 gives -0.5,
// and i = 4 (28 mod 23 = 5) gives -0.75. Eighths are exact in float, so copies and small sums
// compare with EXPECT_EQ.
std::vector<float> ramp(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = scale * (float)((int)(i * 7 % 23) - 11) / 8.0f;
    return v;
}

// ---- device, buffer type, backend -------------------------------------------------------------

TEST(BackendMeta, DeviceCacheNamesAndType) {
    // Two tables at two addresses, so the same callback gets two different user data pointers.
    StateTable t1, t2;
    tesk_backend_dev_t cpu = cpu_dev();
    // A second, non-CPU device, so the order of devices in a list can be told apart.
    tesk_test::TestBackend other("OTHER");
    tesk_backend_dev_t a[2] = {cpu, &other.device};
    tesk_backend_dev_t b[2] = {&other.device, cpu};
    tesk_backend_dev_t d1 = tesk_backend_meta_device(a, 2, table_cb, &t1);
    // Same list, callback and user data: the cached device comes back.
    EXPECT_EQ(d1, tesk_backend_meta_device(a, 2, table_cb, &t1));
    // Reversed order, other user data or a shorter list each make a separate meta device.
    EXPECT_NE(d1, tesk_backend_meta_device(b, 2, table_cb, &t1));
    EXPECT_NE(d1, tesk_backend_meta_device(a, 2, table_cb, &t2));
    EXPECT_NE(d1, tesk_backend_meta_device(a, 1, table_cb, &t1));
    EXPECT_TRUE(tesk_backend_dev_is_meta(d1));
    EXPECT_FALSE(tesk_backend_dev_is_meta(cpu));
    EXPECT_FALSE(tesk_backend_dev_is_meta(nullptr));
    // The device name and description stay "Meta()"; only the backend's name lists its simple
    // backends (see BackendNameAndProps).
    EXPECT_STREQ(tesk_backend_dev_name(d1), "Meta()");
    EXPECT_STREQ(tesk_backend_dev_description(d1), "Meta()");
    EXPECT_EQ(tesk_backend_dev_type(d1), TESK_BACKEND_DEVICE_TYPE_META);
    EXPECT_EQ(tesk_backend_meta_dev_n_devs(d1), 2u);
    EXPECT_EQ(tesk_backend_meta_dev_simple_dev(d1, 1), &other.device);
    // Indices run from 0 to n_devs - 1. The message is matched as a regular expression, hence the
    // escaped parentheses.
    EXPECT_DEATH(tesk_backend_meta_dev_simple_dev(d1, 2), "index < meta_dev_ctx->simple_devs.size\\(\\)");

    // The same buffer type every time; supports only meta types over the same list.
    tesk_backend_buffer_type_t bt = tesk_backend_dev_buffer_type(d1);
    // Asking twice gives the same buffer type object.
    EXPECT_EQ(bt, tesk_backend_dev_buffer_type(d1));
    EXPECT_TRUE(tesk_backend_buft_is_meta(bt));
    EXPECT_STREQ(tesk_backend_buft_name(bt), "Meta()");
    EXPECT_EQ(tesk_backend_meta_buft_n_bufts(bt), 2u);
    // Support depends only on the ordered list of simple devices. A meta device with other user
    // data over the same list accepts bt, the reversed list does not, and a plain CPU buffer type
    // is refused.
    EXPECT_TRUE(tesk_backend_dev_supports_buft(tesk_backend_meta_device(a, 2, table_cb, &t2), bt));
    EXPECT_FALSE(tesk_backend_dev_supports_buft(tesk_backend_meta_device(b, 2, table_cb, &t1), bt));
    EXPECT_FALSE(tesk_backend_dev_supports_buft(d1, tesk_backend_cpu_buffer_type()));
}

// 16 simple devices pass; 17, and also 0, stop the process with the quoted assertion.
TEST(BackendMeta, DeviceCountLimit) {
    std::vector<tesk_backend_dev_t> devs(17, cpu_dev());
    EXPECT_NE(tesk_backend_meta_device(devs.data(), 16, table_cb, nullptr), nullptr);
    EXPECT_DEATH(tesk_backend_meta_device(devs.data(), 17, table_cb, nullptr),
                 "n_devs <= TESK_BACKEND_META_MAX_DEVICES");
    EXPECT_DEATH(tesk_backend_meta_device(devs.data(), 0, table_cb, nullptr), "n_devs >= 1");
}

// Each case sets the two simple buffer types' alignment and maximum size. The meta type's maximum
// size is the smaller of the two in every row. Where the alignment query does not stop, the
// alignment is the larger of the two (64, then 48).
TEST(BackendMeta, BufferTypeAggregates) {
    struct Case {
        size_t align_a, align_b, max_a, max_b;
        bool dies;
        size_t align, max;
    };
    const Case cases[] = {
        {32, 64, SIZE_MAX, (size_t)1 << 30, false, 64, (size_t)1 << 30},
        {32, 48, 100, 200, false, 48, 100},
        {48, 32, SIZE_MAX, SIZE_MAX, true, 0, SIZE_MAX},
    };
    for (const Case &c : cases) {
        // New test backends on each pass, so one case's settings never reach the next.
        tesk_test::TestBackend a("A"), b("B");
        a.buffer_type.alignment = c.align_a;
        b.buffer_type.alignment = c.align_b;
        a.buffer_type.max_size = c.max_a;
        b.buffer_type.max_size = c.max_b;
        tesk_backend_dev_t devs[2] = {&a.device, &b.device};
        tesk_backend_buffer_type_t bt =
            tesk_backend_dev_buffer_type(tesk_backend_meta_device(devs, 2, table_cb, nullptr));
        // In the stopping case only the alignment query stops; the maximum size and host flag are
        // still checked.
        if (c.dies) {
            EXPECT_DEATH(tesk_backend_buft_get_alignment(bt), "max_alignment % alignment == 0");
        } else {
            EXPECT_EQ(tesk_backend_buft_get_alignment(bt), c.align);
        }
        EXPECT_EQ(tesk_backend_buft_get_max_size(bt), c.max);
        // For these simple types the meta buffer type reports itself as host.
        EXPECT_TRUE(tesk_backend_buft_is_host(bt));
    }
}

TEST(BackendMeta, BackendNameAndProps) {
    tesk_backend_dev_t devs[3] = {cpu_dev(), cpu_dev(), cpu_dev()};
    tesk_backend_dev_t d = tesk_backend_meta_device(devs, 3, table_cb, nullptr);
    tesk_backend_t be = tesk_backend_dev_init(d, nullptr);
    ASSERT_NE(be, nullptr);
    EXPECT_TRUE(tesk_backend_is_meta(be));
    // The backend name joins its simple backends' names, unlike the device name "Meta()".
    EXPECT_STREQ(tesk_backend_name(be), "Meta(CPU,CPU,CPU)");
    EXPECT_EQ(tesk_backend_meta_n_backends(be), 3u);
    tesk_backend_dev_props props;
    tesk_backend_dev_get_props(d, &props);
    size_t f = 0, t = 0;
    // One CPU device's free and total memory; the meta device's total is three times that total,
    // one per listed device.
    tesk_backend_dev_memory(cpu_dev(), &f, &t);
    EXPECT_EQ(props.memory_total, 3 * t);
    EXPECT_EQ(props.type, TESK_BACKEND_DEVICE_TYPE_META);
    // The CPU device is not asynchronous: the AND leaves only the fifth flag.
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.buffer_from_host_ptr);
    EXPECT_TRUE(props.caps.cap5);
    // Only three simple backends exist, so index 3 stops.
    EXPECT_DEATH(tesk_backend_meta_simple_backend(be, 3), "index < meta_ctx->backend_configs.size\\(\\)");
    tesk_backend_free(be);
}

// A simple device that cannot make its backend leaves no meta backend, and
// the backends already made for the others are freed.
TEST(BackendMeta, BackendNeedsEverySimpleBackend) {
    // A static copy of the CPU device struct, so its address stays valid for the rest of the run.
    // Only init_backend is replaced, by a captureless lambda that converts to the function pointer
    // and always returns null.
    static tesk_backend_device refusing = *cpu_dev();
    refusing.iface.init_backend = [](tesk_backend_dev_t, const char *) -> tesk_backend_t { return nullptr; };
    tesk_backend_dev_t devs[2] = {cpu_dev(), &refusing};
    tesk_backend_dev_t d = tesk_backend_meta_device(devs, 2, table_cb, nullptr);
    LogCapture log;
    EXPECT_EQ(tesk_backend_dev_init(d, nullptr), nullptr);
    // The copy keeps the CPU device's name, so the log names slot 1 as "CPU".
    EXPECT_NE(log.all().find("device 1 (CPU) could not create its backend"), std::string::npos) << log.all();
}

// ---- tensor data -----------------------------------------------------------------------------------

size_t flat(const int64_t i[4], const int64_t ne[4]) {
    // Row-major index with ne[0] varying fastest. For example, ne = {13, 4, 2, 1} and i = {2, 1,
    // 1, 0} give ((0*2 + 1)*4 + 1)*13 + 2 = 67.
    return (size_t)(((i[3] * ne[2] + i[2]) * ne[1] + i[1]) * ne[0] + i[0]);
}

// Each device holds its own run of the cut axis, [start, start + ne[axis]).
void expect_device_shares(tesk_tensor *w, int axis, size_t n, const std::vector<float> &model) {
    // Where the current device's run starts along the cut axis. Axis 4 stands for mirrored here,
    // so every device is then compared with the whole tensor from index 0.
    int64_t start = 0;
    for (size_t j = 0; j < n; j++) {
        tesk_tensor *d = tesk_backend_meta_buffer_simple_tensor(w, j);
        ASSERT_NE(d, nullptr);
        // An empty share is skipped; its extent along the cut is 0, so start would not have moved
        // anyway.
        if (tesk_nelements(d) == 0) continue;
        std::vector<float> part((size_t)tesk_nelements(d));
        tesk_backend_tensor_get(d, part.data(), 0, tesk_nbytes(d));
        int64_t i[4];
        for (i[3] = 0; i[3] < d->ne[3]; i[3]++)
            for (i[2] = 0; i[2] < d->ne[2]; i[2]++)
                for (i[1] = 0; i[1] < d->ne[1]; i[1]++)
                    for (i[0] = 0; i[0] < d->ne[0]; i[0]++) {
                        int64_t g[4] = {i[0], i[1], i[2], i[3]};
                        // The local index shifted by the run's start, giving the same element's
                        // position in the whole tensor.
                        if (axis < 4) g[axis] += start;
                        ASSERT_EQ(part[flat(i, d->ne)], model[flat(g, w->ne)])
                            << "device " << j << " at " << i[0] << "," << i[1] << "," << i[2] << "," << i[3];
                    }
        if (axis < 4) start += d->ne[axis];
    }
}

// Whole and partial writes, reads and fills of tensors cut along each axis or
// mirrored, over odd and even device counts. Partial ranges are whole units
// of the layout (rows for a cut along 0, matrices along 1, ...) and cross the
// devices' boundaries.
TEST(BackendMeta, RoundTripsAcrossSplitBoundaries) {
    // The axis is kept as an int so one table can hold the cut layouts and the mirrored one.
    const int MIRRORED = TESK_BACKEND_SPLIT_AXIS_MIRRORED;
    struct Layout {
        const char *what;
        int axis;
        int64_t ne[4];
        // When set, device n - 1 gets no share and device 0 takes its count.
        bool last_empty;  // the last device holds nothing
    };
    const Layout layouts[] = {
        {"cut along 0", 0, {13, 4, 2, 1}, false},
        {"cut along 0, last device empty", 0, {13, 4, 2, 1}, true},
        {"cut along 1", 1, {3, 11, 3, 1}, false},
        {"cut along 2", 2, {3, 2, 9, 2}, false},
        {"mirrored", MIRRORED, {5, 3, 2, 1}, false},
    };
    // Odd and even device counts, including more devices than some extents can split evenly.
    for (size_t n : {1, 2, 3, 4, 5, 7}) {
        for (const Layout &l : layouts) {
            SCOPED_TRACE(std::string(l.what) + ", devices " + std::to_string(n));
            MetaFixture fx(n);
            ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_MIRRORED);
            if (l.axis != MIRRORED) {
                // For 13 along axis 0 over 3 devices: 13/4 = 3 leaves 10, 10/4 = 2 leaves 8,
                // giving {8, 3, 2}; with last_empty this becomes {10, 3, 0}.
                std::vector<int64_t> counts = uneven(l.ne[l.axis], n);
                // With one device there is no other device to empty.
                if (l.last_empty && n > 1) {
                    counts[0] += counts[n - 1];
                    counts[n - 1] = 0;
                }
                st = make_state((tesk_backend_split_axis)l.axis, counts);
            }
            tesk_tensor *w = fx.weight("w", l.ne[0], l.ne[1], &st, l.ne[2], l.ne[3]);
            fx.alloc_weights();
            // A model vector kept in step with every write, so reads and per-device shares can be
            // checked against it.
            std::vector<float> model = ramp((size_t)tesk_nelements(w));
            tesk_backend_tensor_set(w, model.data(), 0, tesk_nbytes(w));
            std::vector<float> back(model.size(), -99.0f);
            tesk_backend_tensor_get(w, back.data(), 0, tesk_nbytes(w));
            EXPECT_EQ(back, model);
            // After the whole write, each device's own slice must match the model.
            expect_device_shares(w, l.axis == MIRRORED ? 4 : l.axis, n, model);
            // For mirrored, device 0 was already covered by expect_device_shares, so each other
            // device is compared with the full model.
            if (l.axis == MIRRORED) {
                for (size_t j = 1; j < n; j++) {
                    tesk_tensor *d = tesk_backend_meta_buffer_simple_tensor(w, j);
                    std::vector<float> part(model.size());
                    tesk_backend_tensor_get(d, part.data(), 0, tesk_nbytes(d));
                    EXPECT_EQ(part, model) << "device " << j;
                }
            }

            // Overwrite a middle range of units, read it back alone, then fill the last unit.
            const size_t unit = l.axis == MIRRORED ? w->nb[1] : w->nb[l.axis + 1];
            // A unit is one step of the axis above the cut (nb[axis + 1]), or a row when mirrored.
            // For a cut along 0 of {13, 4, 2, 1}, the unit is 52 bytes of 416, so n_units = 8, 13
            // floats per unit, a = 2 and b = 4: 26 floats are written at byte 104.
            const size_t n_units = tesk_nbytes(w) / unit, fpu = unit / sizeof(float);
            // b is at least a + 1, so even a tensor of fewer than three units gets a one-unit
            // patch.
            const size_t a = n_units / 3, b = a + std::max<size_t>(1, n_units / 3);
            std::vector<float> patch((b - a) * fpu);
            for (size_t i = 0; i < patch.size(); i++) patch[i] = 1000.0f + (float)i;
            // A partial write across several devices' runs of the cut. Values of 1000 + i differ
            // from anything ramp produces.
            tesk_backend_tensor_set(w, patch.data(), a * unit, (b - a) * unit);
            std::copy(patch.begin(), patch.end(), model.begin() + (ptrdiff_t)(a * fpu));
            std::vector<float> range(patch.size(), -99.0f);
            tesk_backend_tensor_get(w, range.data(), a * unit, (b - a) * unit);
            EXPECT_EQ(range, patch);
            // Zeroes the last unit through the meta tensor; the model is zeroed to match before
            // the full read.
            tesk_backend_tensor_memset(w, 0, (n_units - 1) * unit, unit);
            std::fill(model.end() - (ptrdiff_t)fpu, model.end(), 0.0f);
            tesk_backend_tensor_get(w, back.data(), 0, tesk_nbytes(w));
            EXPECT_EQ(back, model);
            expect_device_shares(w, l.axis == MIRRORED ? 4 : l.axis, n, model);
        }
    }
}

TEST(BackendMeta, SegmentedCutInterleavesColumns) {
    MetaFixture fx(2);
    // Two segments, each giving one column to each device, done once (nr[1] = 1). Across each
    // 4-wide row, device 0 gets columns 0 and 2 and device 1 gets columns 1 and 3.
    ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_0, {1, 1, 1, 1});
    st.n_segments = 2;
    st.nr[1] = 1;
    tesk_tensor *w = fx.weight("w", 4, 6, &st);
    fx.alloc_weights();
    std::vector<float> src(24);
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 4; c++) src[(size_t)(r * 4 + c)] = (float)(c + 10 * r);
    tesk_backend_tensor_set(w, src.data(), 0, tesk_nbytes(w));
    for (size_t j = 0; j < 2; j++) {
        tesk_tensor *d = tesk_backend_meta_buffer_simple_tensor(w, j);
        ASSERT_EQ(d->ne[0], 2);
        std::vector<float> part(12);
        tesk_backend_tensor_get(d, part.data(), 0, tesk_nbytes(d));
        for (int r = 0; r < 6; r++) {
            // Local column 0 is global column j (first segment), and local column 1 is global
            // column j + 2 (second segment).
            EXPECT_EQ(part[(size_t)(r * 2 + 0)], (float)(j + 10 * r));
            EXPECT_EQ(part[(size_t)(r * 2 + 1)], (float)(j + 2 + 10 * r));
        }
    }
    std::vector<float> back(24);
    tesk_backend_tensor_get(w, back.data(), 0, tesk_nbytes(w));
    // Reading through the meta tensor puts the interleaved columns back in source order.
    EXPECT_EQ(back, src);
}

// Writing a tensor held as partial sums stores a share of each value on each device, so the
// devices' parts add back up to the value.
TEST(BackendMeta, PartialWritesShareTheValue) {
    struct Case {
        std::vector<int64_t> counts;
        std::vector<float> shares;
    };
    // In these cases the value is split equally among devices with a nonzero count, or among all
    // four when every count is zero. The size of a count does not weight its share: {3, 1, 2, 5}
    // still gives quarters.
    const Case cases[] = {
        {{1, 1, 0, 0}, {0.5f, 0.5f, 0.0f, 0.0f}},
        {{0, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {{3, 1, 2, 5}, {0.25f, 0.25f, 0.25f, 0.25f}},
    };
    for (const Case &c : cases) {
        MetaFixture fx(4);
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_PARTIAL, c.counts);
        tesk_tensor *w = fx.weight("p", 3, 2, &st);
        fx.alloc_weights();
        std::vector<float> src = {4, 8, -12, 16, 2, 1};
        tesk_backend_tensor_set(w, src.data(), 0, tesk_nbytes(w));
        for (size_t j = 0; j < 4; j++) {
            std::vector<float> part(6);
            // 24 bytes are the six floats of each device's part.
            tesk_backend_tensor_get(tesk_backend_meta_buffer_simple_tensor(w, j), part.data(), 0, 24);
            for (size_t i = 0; i < 6; i++) EXPECT_FLOAT_EQ(part[i], src[i] * c.shares[j]);
        }
        // A whole read of a partial-sum tensor stops, and memset is accepted only with the value
        // 0.
        EXPECT_DEATH(tesk_backend_tensor_get(w, src.data(), 0, 24), "fatal error");
        EXPECT_DEATH(tesk_backend_tensor_memset(w, 1, 0, 24), "value == 0");
    }
}

TEST(BackendMeta, TransferErrors) {
    MetaFixture fx(2);
    // w is 8 x 4, cut along 1 into two rows per device.
    ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_1, {2, 2});
    tesk_tensor *w = fx.weight("w", 8, 4, &st);
    ss_t pst = make_state(TESK_BACKEND_SPLIT_AXIS_PARTIAL, {1, 1});
    // Made directly rather than through weight(), which only makes F32 tensors, and its
    // partial-sum state is registered by hand.
    tesk_tensor *p16 = tesk_new_tensor_1d(fx.wctx, TESK_TYPE_F16, 8);
    tesk_set_name(p16, "p16");
    fx.table.states["p16"] = pst;
    fx.alloc_weights();
    std::vector<float> buf(32, 1.0f);
    // Cut transfers go by whole chunks of the axis above the cut.
    EXPECT_DEATH(tesk_backend_tensor_set(w, buf.data(), 4, 32), "offset % chunk_size_full == 0");
    // Partial-sum writes accept only F32 data.
    EXPECT_DEATH(tesk_backend_tensor_set(p16, buf.data(), 0, 16), "tensor->type == TESK_TYPE_F32");
    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    // Asynchronous transfers take offset 0 only, so 28 bytes from offset 4 are refused.
    EXPECT_DEATH(tesk_backend_tensor_set_async(be, w, buf.data(), 4, 28), "offset == 0");
    // The whole 128 bytes (32 floats) both ways; synchronize comes before the comparison, since
    // the async read is only known to be complete after it.
    tesk_backend_tensor_set_async(be, w, buf.data(), 0, 128);
    std::vector<float> back(32, 0.0f);
    tesk_backend_tensor_get_async(be, w, back.data(), 0, 128);
    tesk_backend_synchronize(be);
    EXPECT_EQ(back, buf);
    tesk_backend_free(be);
}

// Per-device parts made for one state and a tensor now answering another: the
// devices' chunks no longer make up one chunk of the whole, and the transfer
// stops before writing past the caller's bytes.
TEST(BackendMeta, TransferRefusesPartsThatDoNotFillTheTensor) {
    // w is laid out mirrored, so each device holds the whole 8 x 4.
    MetaFixture fx(2);
    tesk_tensor *w = fx.weight("w", 8, 4, &MIRR_STATE);
    fx.alloc_weights();
    // The table now says cut along 0 into {4, 4}, while the per-device tensors keep the mirrored
    // layout.
    fx.table.states["w"] = make_state(TESK_BACKEND_SPLIT_AXIS_0, {4, 4});
    w->op_params[0] ^= 1;  // a changed record drops the cached state
    std::vector<float> out(32);
    // The sync read, sync write and async read each check that the devices' parts add up to one
    // whole chunk, and stop here.
    EXPECT_DEATH(tesk_backend_tensor_get(w, out.data(), 0, 128), "offset_j == chunk_size_full");
    EXPECT_DEATH(tesk_backend_tensor_set(w, out.data(), 0, 128), "offset_j == chunk_size_full");
    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    EXPECT_DEATH(tesk_backend_tensor_get_async(be, w, out.data(), 0, 128), "offset_j == chunk_size_full");
    tesk_backend_free(be);
}

TEST(BackendMeta, WeightGranularityAndSumChecks) {
    {
        MetaFixture fx(2);
        // 2 + 3 = 5 rows, but the tensor has 4.
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_1, {2, 3});
        fx.weight("w", 8, 4, &st);
        EXPECT_DEATH(fx.alloc_weights(), "ne_sum == tensor->ne\\[ret.axis\\]");
    }
    {
        MetaFixture fx(2);
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_0, {16, 48});
        // These counts across a 64-wide quantized row are refused by the quantized type's
        // granularity check.
        tesk_tensor *q = tesk_new_tensor_2d(fx.wctx, TESK_TYPE_Q8_0, 64, 2);
        tesk_set_name(q, "q");
        fx.table.states["q"] = st;
        EXPECT_DEATH(fx.alloc_weights(), "granularity == 0");
    }
    {
        // Counts that add up to the extent only with a negative one.
        MetaFixture fx(2);
        // 6 + (-2) = 4 passes the sum check, so the negative count is caught on its own.
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_1, {6, -2});
        fx.weight("w", 8, 4, &st);
        EXPECT_DEATH(fx.alloc_weights(), "ret.ne\\[s\\*n_bufs \\+ j\\] >= 0");
    }
    {
        MetaFixture fx(2);
        // NONE is not accepted as a weight's state.
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_NONE);
        fx.weight("w", 8, 4, &st);
        EXPECT_DEATH(fx.alloc_weights(), "ret.axis != TESK_BACKEND_SPLIT_AXIS_NONE");
    }
    {
        MetaFixture fx(2);
        // Partial sums take a single segment.
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_PARTIAL, {1, 1});
        st.n_segments = 2;
        fx.weight("w", 8, 4, &st);
        EXPECT_DEATH(fx.alloc_weights(), "ret.n_segments == 1");
    }
}

// Every weight with an empty share on device 1: device 1 gets an empty buffer.
TEST(BackendMeta, EmptyShareGivesEmptyBuffer) {
    MetaFixture fx(2);
    // Device 0 holds all four rows and device 1 holds none.
    ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_1, {4, 0});
    tesk_tensor *w = fx.weight("w", 8, 4, &st);
    fx.alloc_weights();
    // The empty share gives device 1 a buffer of size 0 and a tensor without data, yet the round
    // trip below still works, all of it through device 0.
    EXPECT_EQ(tesk_backend_buffer_get_size(tesk_backend_meta_buffer_simple_buffer(fx.wbuf, 1)), 0u);
    EXPECT_EQ(tesk_backend_meta_buffer_simple_tensor(w, 1)->data, nullptr);
    std::vector<float> src = ramp(32), back(32);
    tesk_backend_tensor_set(w, src.data(), 0, 128);
    tesk_backend_tensor_get(w, back.data(), 0, 128);
    EXPECT_EQ(src, back);
}

// ---- graphs --------------------------------------------------------------------------------------------

// Plain reference of mul_mat: out[t][n] = sum_k a[n][k] * b[t][k].
std::vector<float> ref_mul_mat(const std::vector<float> &a, const std::vector<float> &b, int64_t K, int64_t N,
                               int64_t T) {
    // a holds N rows of K and b holds T rows of K; output row t holds N dot products, accumulated
    // in double so the reference adds little rounding of its own.
    std::vector<float> out((size_t)(N * T), 0.0f);
    for (int64_t t = 0; t < T; t++)
        for (int64_t n = 0; n < N; n++) {
            double acc = 0.0;
            for (int64_t k = 0; k < K; k++) acc += (double)a[(size_t)(n * K + k)] * b[(size_t)(t * K + k)];
            out[(size_t)(t * N + n)] = (float)acc;
        }
    return out;
}

struct MlpCase {
    size_t n_devs;
    // Used both as W1's row counts (axis 1) and W2's column counts (axis 0). Each device's slice
    // of h then meets the matching columns of W2, giving a partial sum of y. Every case's counts
    // add up to H = 11.
    std::vector<int64_t> hidden_counts;  // rows of the first layer per device
};

// x -> h = W1 x (cut rows) -> a = h*h -> y = W2 a (partial sums) -> z = soft_max((y + b) * 0.5)
void run_mlp(const MlpCase &c, std::vector<tesk_backend_dev_t> devs = {}) {
    // Small sizes that split unevenly, so cuts do not fall on even boundaries.
    const int64_t K = 13, H = 11, O = 6, T = 3;
    if (devs.empty()) devs.assign(c.n_devs, cpu_dev());
    MetaFixture fx(devs);
    ss_t s1 = make_state(TESK_BACKEND_SPLIT_AXIS_1, c.hidden_counts);
    ss_t s2 = make_state(TESK_BACKEND_SPLIT_AXIS_0, c.hidden_counts);
    tesk_tensor *w1 = fx.weight("w1", K, H, &s1);
    tesk_tensor *w2 = fx.weight("w2", H, O, &s2);
    // b is not in the table, so table_cb reports it mirrored.
    tesk_tensor *b = tesk_new_tensor_1d(fx.wctx, TESK_TYPE_F32, O);
    tesk_set_name(b, "b");
    fx.alloc_weights();
    const std::vector<float> w1v = ramp((size_t)(K * H), 0.5f), w2v = ramp((size_t)(H * O), 0.25f),
                             bv = ramp((size_t)O, 2.0f);
    tesk_backend_tensor_set(w1, w1v.data(), 0, tesk_nbytes(w1));
    tesk_backend_tensor_set(w2, w2v.data(), 0, tesk_nbytes(w2));
    tesk_backend_tensor_set(b, bv.data(), 0, tesk_nbytes(b));

    tesk_init_params p = {256 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_tensor *x = tesk_new_tensor_2d(gctx, TESK_TYPE_F32, K, T);
    tesk_set_input(x);
    tesk_tensor *h = tesk_mul_mat(gctx, w1, x);
    // Marking h as an output keeps its values readable after compute, where they are compared with
    // the reference.
    tesk_set_output(h);
    tesk_tensor *a = tesk_mul(gctx, h, h);
    tesk_tensor *y = tesk_mul_mat(gctx, w2, a);
    tesk_tensor *z = tesk_soft_max(gctx, tesk_scale(gctx, tesk_add(gctx, y, b), 0.5f));
    tesk_set_output(z);
    tesk_cgraph *graph = tesk_new_graph(gctx);
    tesk_build_forward_expand(graph, z);
    // A fresh graph id. The same graph is computed twice below, and its partition is reused, which
    // the i_transient_next check confirms.
    graph->uid = tesk_next_graph_id();

    // Allocating the graph through the meta buffer type is where the split states of h, y and the
    // rest are decided.
    tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
    // W1 cut along 1 times mirrored x gives h cut along 0. y is a partial sum; asked with
    // assume_sync true, it is reported mirrored, as it is after the sum.
    EXPECT_EQ(tesk_backend_meta_get_split_state(h, false).axis, TESK_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(tesk_backend_meta_get_split_state(y, false).axis, TESK_BACKEND_SPLIT_AXIS_PARTIAL);
    EXPECT_EQ(tesk_backend_meta_get_split_state(y, true).axis, TESK_BACKEND_SPLIT_AXIS_MIRRORED);

    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    // Two threads per device where there are few devices; one keeps the many-device cases quick.
    for (size_t j = 0; j < c.n_devs; j++)
        tesk_backend_cpu_set_n_threads(tesk_backend_meta_simple_backend(be, j), c.n_devs <= 4 ? 2 : 1);
    // The same graph twice (its partition is reused, the graph tensors stay
    // where they are) with different inputs.
    const tesk_backend_meta_buffer_context *cbuf = tesk_backend_meta_buffer_ctx(h->buffer);
    // The transient index seen after round 0; round 1 must leave it unchanged, since the partition
    // and its per-device tensors are reused.
    int32_t transient_after_first = -1;
    for (int round = 0; round < 2; round++) {
        const std::vector<float> xv = ramp((size_t)(K * T), round == 0 ? 1.0f : -0.75f);
        tesk_backend_tensor_set(x, xv.data(), 0, tesk_nbytes(x));
        ASSERT_EQ(tesk_backend_graph_compute(be, graph), TESK_STATUS_SUCCESS);
        if (round == 0) transient_after_first = cbuf->i_transient_next;
        EXPECT_EQ(cbuf->i_transient_next, transient_after_first);

        // Reference: h = W1 x, a = h*h, y = W2 a, then z = softmax((y + b) * 0.5) per row, with
        // the row's maximum subtracted before exp.
        std::vector<float> href = ref_mul_mat(w1v, xv, K, H, T), aref(href.size());
        for (size_t i = 0; i < href.size(); i++) aref[i] = href[i] * href[i];
        std::vector<float> zref = ref_mul_mat(w2v, aref, H, O, T);
        for (int64_t t = 0; t < T; t++) {
            float *row = &zref[(size_t)(t * O)];
            double max = -INFINITY, sum = 0.0;
            for (int64_t o = 0; o < O; o++) {
                row[o] = (row[o] + bv[(size_t)o]) * 0.5f;
                max = std::max(max, (double)row[o]);
            }
            for (int64_t o = 0; o < O; o++) sum += std::exp((double)row[o] - max);
            for (int64_t o = 0; o < O; o++) row[o] = (float)(std::exp((double)row[o] - max) / sum);
        }

        std::vector<float> hv(href.size()), zv(zref.size());
        tesk_backend_tensor_get(h, hv.data(), 0, tesk_nbytes(h));
        tesk_backend_tensor_get(z, zv.data(), 0, tesk_nbytes(z));
        // The tolerance grows with the size of the reference value.
        for (size_t i = 0; i < hv.size(); i++)
            EXPECT_NEAR(hv[i], href[i], 1e-4f * (1 + std::fabs(href[i]))) << i;
        for (size_t i = 0; i < zv.size(); i++)
            EXPECT_NEAR(zv[i], zref[i], 1e-3f * (1 + std::fabs(zref[i]))) << i;
        // Every device holds the whole summed result.
        for (size_t j = 0; j < c.n_devs; j++) {
            std::vector<float> part(zref.size());
            tesk_tensor *d = tesk_backend_meta_buffer_simple_tensor(z, j);
            tesk_backend_tensor_get(d, part.data(), 0, tesk_nbytes(d));
            for (size_t i = 0; i < part.size(); i++)
                EXPECT_NEAR(part[i], zref[i], 1e-3f * (1 + std::fabs(zref[i])));
        }
    }
    tesk_backend_free(be);
    tesk_gallocr_free(galloc);
    tesk_context_free(gctx);
}

TEST(BackendMeta, MlpMatchesReference) {
    // Cases include devices with no rows and sixteen devices, five of which hold nothing.
    const MlpCase cases[] = {
        {1, {11}},
        {2, {6, 5}},
        {2, {11, 0}},
        {3, {4, 4, 3}},
        {3, {6, 0, 5}},
        {4, {3, 3, 3, 2}},
        {4, {0, 5, 0, 6}},
        {4, {1, 2, 7, 1}},
        {5, {3, 2, 2, 2, 2}},
        {5, {0, 4, 0, 4, 3}},
        {7, {2, 2, 2, 2, 1, 1, 1}},
        {7, {5, 0, 1, 0, 2, 0, 3}},
        {6, {2, 2, 2, 2, 2, 1}},
        {16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    };
    for (const MlpCase &c : cases) {
        SCOPED_TRACE("devices " + std::to_string(c.n_devs) + " first count " +
                     std::to_string(c.hidden_counts[0]));
        run_mlp(c);
    }
}

// A communicator found in the first device's registry: it sums the partials
// itself when it answers true and leaves them to the built-in exchange when not.
struct Comm {
    // Call counts the tests check, the backend count from init, and whether allreduce does the
    // sum.
    int n_inits = 0, n_allreduce = 0, n_frees = 0;
    size_t n_backends = 0;
    bool answer = true;
};
// Global, because the registry hands out plain function pointers; comm_init returns its address as
// the context the other two receive.
Comm g_comm;

// n is the number of simple backends the meta backend hands over; the backend array itself is not
// used.
void *comm_init(tesk_backend_t *, size_t n) {
    g_comm.n_inits++;
    g_comm.n_backends = n;
    return &g_comm;
}

// tensors holds one tensor per backend, read as F32 with tensors[0]'s element count. The call is
// counted even when it declines. When it accepts, each device's part is read and summed element by
// element, and the sum is written back to every device.
bool comm_allreduce(void *ctx, tesk_tensor **tensors) {
    Comm *c = (Comm *)ctx;
    c->n_allreduce++;
    if (!c->answer) return false;
    const size_t n = (size_t)tesk_nelements(tensors[0]);
    std::vector<float> sum(n, 0.0f), part(n);
    for (size_t j = 0; j < c->n_backends; j++) {
        tesk_backend_tensor_get(tensors[j], part.data(), 0, n * sizeof(float));
        for (size_t i = 0; i < n; i++) sum[i] += part[i];
    }
    for (size_t j = 0; j < c->n_backends; j++)
        tesk_backend_tensor_set(tensors[j], sum.data(), 0, n * sizeof(float));
    return true;
}

void comm_free(void *ctx) {
    ((Comm *)ctx)->n_frees++;
}

// A CPU device that belongs to a registry offering the communicator.
tesk_backend_dev_t comm_cpu_dev() {
    // A static copy of the CPU device whose backend factory builds a real CPU backend and then
    // points it at the copy, so the meta backend sees a COMMREG device. The registry is created
    // once, on the first call, by the lambda; it is allocated with new and kept for the whole run.
    static tesk_backend_device wrapped = *cpu_dev();
    static tesk_test::TestRegistry *reg = [] {
        wrapped.iface.init_backend = [](tesk_backend_dev_t dev, const char *params) {
            tesk_backend_t b = tesk_backend_dev_init(cpu_dev(), params);
            b->device = dev;
            return b;
        };
        tesk_test::TestRegistry *r = new tesk_test::TestRegistry("COMMREG", {&wrapped});
        // The three communicator entry points are listed under these names, which the meta backend
        // looks up in the first device's registry.
        r->procs["tesk_backend_comm_init"] = (void *)comm_init;
        r->procs["tesk_backend_comm_allreduce_tensor"] = (void *)comm_allreduce;
        r->procs["tesk_backend_comm_free"] = (void *)comm_free;
        return r;
    }();
    (void)reg;
    return &wrapped;
}

// Both answers must reach the reference results, checked inside run_mlp, with the same call
// pattern: one init and one free per meta backend, and one allreduce per compute.
TEST(BackendMeta, CommunicatorReplacesTheExchange) {
    tesk_backend_dev_t wrapped = comm_cpu_dev();
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "communicator sums" : "communicator declines");
        // Reset before each run, since the counters are global.
        g_comm = Comm{};
        g_comm.answer = answer;
        run_mlp({3, {4, 4, 3}}, {wrapped, wrapped, wrapped});
        EXPECT_EQ(g_comm.n_inits, 1);
        EXPECT_EQ(g_comm.n_backends, 3u);
        // run_mlp computes twice, and y is the only partial sum in its graph.
        EXPECT_EQ(g_comm.n_allreduce, 2);  // one partial sum per computation
        EXPECT_EQ(g_comm.n_frees, 1);
    }
}

// Every object made for a meta device goes with its owner: buffers by size
// and by tensor list with their per-device tensors, backends with their
// simple backends, pools and exchange buffers, and the communicator. Run
// under the leak checker, a round that keeps anything fails the suite.
TEST(BackendMeta, RepeatedLifecyclesReleaseEverything) {
    // Round 1 lets the communicator do the sum; rounds 0 and 2 use the built-in exchange.
    tesk_backend_dev_t wrapped = comm_cpu_dev();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        g_comm = Comm{};
        g_comm.answer = round == 1;  // the built-in exchange in the other rounds
        run_mlp({3, {4, 4, 3}}, {wrapped, wrapped, wrapped});
        EXPECT_EQ(g_comm.n_inits, 1);
        EXPECT_EQ(g_comm.n_frees, 1);

        MetaFixture fx(2);
        // A meta buffer allocated by size: one simple buffer per device, and a reported size equal
        // to the requested 4096.
        tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(fx.buft, 4096);
        ASSERT_NE(buf, nullptr);
        EXPECT_TRUE(tesk_backend_buffer_is_meta(buf));
        EXPECT_EQ(tesk_backend_meta_buffer_n_bufs(buf), 2u);
        EXPECT_EQ(tesk_backend_buffer_get_size(buf), 4096u);
        tesk_backend_buffer_free(buf);
        tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
        ASSERT_NE(be, nullptr);
        tesk_backend_free(be);
    }
}

// Partial products followed by a scaling by a mirrored tensor are summed after
// the scaling; two partial branches added together take one sum. The
// normalisation at the end is wrong unless every sum was taken before it.
TEST(BackendMeta, SumsArePostponedAndMerged) {
    const int64_t K = 9, H = 10, O = 5, T = 2;
    g_comm = Comm{};
    MetaFixture fx({comm_cpu_dev(), comm_cpu_dev()});
    // H = 10 rows over two devices: 3 on device 0 and 7 on device 1, for both W1's rows and the
    // second layer's columns.
    ss_t s1 = make_state(TESK_BACKEND_SPLIT_AXIS_1, {3, 7});
    ss_t s2 = make_state(TESK_BACKEND_SPLIT_AXIS_0, {3, 7});
    tesk_tensor *w1 = fx.weight("w1", K, H, &s1);
    tesk_tensor *wa = fx.weight("wa", H, O, &s2);
    tesk_tensor *wb = fx.weight("wb", H, O, &s2);
    tesk_tensor *sc = tesk_new_tensor_1d(fx.wctx, TESK_TYPE_F32, O);
    tesk_set_name(sc, "sc");
    fx.alloc_weights();
    const std::vector<float> w1v = ramp((size_t)(K * H), 0.5f), wav = ramp((size_t)(H * O), 0.3f),
                             wbv = ramp((size_t)(H * O), -0.2f), scv = ramp((size_t)O, 1.5f);
    tesk_backend_tensor_set(w1, w1v.data(), 0, tesk_nbytes(w1));
    tesk_backend_tensor_set(wa, wav.data(), 0, tesk_nbytes(wa));
    tesk_backend_tensor_set(wb, wbv.data(), 0, tesk_nbytes(wb));
    tesk_backend_tensor_set(sc, scv.data(), 0, tesk_nbytes(sc));

    tesk_init_params p = {256 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_tensor *x = tesk_new_tensor_2d(gctx, TESK_TYPE_F32, K, T);
    tesk_set_input(x);
    tesk_tensor *h = tesk_mul_mat(gctx, w1, x);
    // ya multiplies a partial product by the mirrored sc; yb is partial too.
    tesk_tensor *ya = tesk_mul(gctx, tesk_mul_mat(gctx, wa, h), sc);
    tesk_tensor *yb = tesk_mul_mat(gctx, wb, h);
    tesk_tensor *out = tesk_rms_norm(gctx, tesk_add(gctx, ya, yb), 1e-6f);
    tesk_set_output(out);
    tesk_cgraph *graph = tesk_new_graph(gctx);
    tesk_build_forward_expand(graph, out);
    tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));

    // The graph positions of ya and of its partial source, the wa product.
    int i_partial = -1, i_mul = -1;
    for (int i = 0; i < graph->n_nodes; i++) {
        if (graph->nodes[i] == ya) i_mul = i;
        if (graph->nodes[i] == ya->src[0]) i_partial = i;
    }
    ASSERT_GE(i_partial, 0);
    // The sum for the partial product is placed at the scaling node, not directly after the
    // product.
    EXPECT_EQ(tesk_backend_meta_find_reduction_node(graph, i_partial), i_mul);

    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    // The communicator does the sum, so each sum taken is counted.
    g_comm.answer = true;
    const std::vector<float> xv = ramp((size_t)(K * T));
    tesk_backend_tensor_set(x, xv.data(), 0, tesk_nbytes(x));
    ASSERT_EQ(tesk_backend_graph_compute(be, graph), TESK_STATUS_SUCCESS);
    // ya and yb share one sum, taken after ya + yb rather than one per branch.
    EXPECT_EQ(g_comm.n_allreduce, 1);

    const std::vector<float> href = ref_mul_mat(w1v, xv, K, H, T);
    const std::vector<float> ra = ref_mul_mat(wav, href, H, O, T), rb = ref_mul_mat(wbv, href, H, O, T);
    std::vector<float> got((size_t)(O * T));
    tesk_backend_tensor_get(out, got.data(), 0, tesk_nbytes(out));
    for (int64_t t = 0; t < T; t++) {
        std::vector<double> row((size_t)O);
        double ss = 0.0;
        for (int64_t o = 0; o < O; o++) {
            // Reference: row = ra * sc + rb, then RMS normalisation, x / sqrt(mean(x^2) + 1e-6).
            row[(size_t)o] = (double)ra[(size_t)(t * O + o)] * scv[(size_t)o] + rb[(size_t)(t * O + o)];
            ss += row[(size_t)o] * row[(size_t)o];
        }
        const double scale = 1.0 / std::sqrt(ss / (double)O + 1e-6);
        for (int64_t o = 0; o < O; o++) {
            EXPECT_NEAR(got[(size_t)(t * O + o)], row[(size_t)o] * scale, 1e-4) << t << "," << o;
        }
    }
    tesk_backend_free(be);
    tesk_gallocr_free(galloc);
    tesk_context_free(gctx);
}

// Views of weights run as no-op nodes; their consumers read the per-device views.
TEST(BackendMeta, ViewsOfWeightsCompute) {
    const int64_t K = 6, H = 7, T = 4;
    for (size_t n = 1; n <= 3; n++) {
        SCOPED_TRACE("devices " + std::to_string(n));
        MetaFixture fx(n);
        // For example, 7 rows over 2 devices give {5, 2}, and over 3 devices {5, 1, 1}.
        ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_1, uneven(H, n));
        tesk_tensor *w = fx.weight("w", K, H, &st);
        fx.alloc_weights();
        const std::vector<float> wv = ramp((size_t)(K * H), 0.5f), xv = ramp((size_t)(K * T), -1.25f);
        tesk_backend_tensor_set(w, wv.data(), 0, tesk_nbytes(w));
        tesk_init_params p = {64 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
        tesk_context *gctx = tesk_context_create(p);
        tesk_tensor *x = tesk_new_tensor_2d(gctx, TESK_TYPE_F32, K, T);
        tesk_set_input(x);
        // The reshaped weight is a view of w; y is [H, T, 1] and cut along 0 by the same counts as
        // w's rows.
        tesk_tensor *y = tesk_mul_mat(gctx, tesk_reshape_3d(gctx, w, K, H, 1), x);
        // The transpose swaps axes 0 and 1, so the contiguous copy is [T, H] and cut along 1, as
        // the check below expects.
        tesk_tensor *out = tesk_cont(gctx, tesk_transpose(gctx, y));
        tesk_set_output(out);
        tesk_cgraph *graph = tesk_new_graph(gctx);
        tesk_build_forward_expand(graph, out);
        tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
        ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
        EXPECT_EQ(tesk_backend_meta_get_split_state(out, false).axis, TESK_BACKEND_SPLIT_AXIS_1);
        tesk_backend_tensor_set(x, xv.data(), 0, tesk_nbytes(x));
        tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
        ASSERT_EQ(tesk_backend_graph_compute(be, graph), TESK_STATUS_SUCCESS);
        const std::vector<float> ref = ref_mul_mat(wv, xv, K, H, T);  // [t][h]
        std::vector<float> got((size_t)(H * T));
        // out holds element (h, t) at h*T + t, and the reference holds it at t*H + h.
        tesk_backend_tensor_get(out, got.data(), 0, tesk_nbytes(out));  // [h][t]
        for (int64_t hh = 0; hh < H; hh++)
            for (int64_t t = 0; t < T; t++)
                EXPECT_NEAR(got[(size_t)(hh * T + t)], ref[(size_t)(t * H + hh)], 1e-4f) << hh << "," << t;
        tesk_backend_free(be);
        tesk_gallocr_free(galloc);
        tesk_context_free(gctx);
    }
}

// A graph of more tensors than the first record context of a device holds:
// its per-device tensors spill into further contexts, and a second placement
// (a new partition empties the other set) starts over.
TEST(BackendMeta, LongGraphsOutgrowTheFirstRecordContexts) {
    const int n_steps = 600;
    MetaFixture fx(2);
    // b is 4 x 3, with device 0 holding one row and device 1 two.
    ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_1, {1, 2});
    tesk_tensor *b = fx.weight("b", 4, 3, &st);
    fx.alloc_weights();
    const std::vector<float> bv = {0.5f,  1.0f,  -0.25f, 2.0f,  0.0f,   1.5f,
                                   -1.0f, 0.75f, 3.0f,   -2.0f, 0.125f, 1.0f};
    tesk_backend_tensor_set(b, bv.data(), 0, tesk_nbytes(b));
    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    // One thread per device keeps the 600-node graph quick.
    for (size_t j = 0; j < 2; j++) tesk_backend_cpu_set_n_threads(tesk_backend_meta_simple_backend(be, j), 1);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Room for the 600 add nodes, their inputs and the graph.
        tesk_init_params p = {(n_steps + 16) * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
        tesk_context *gctx = tesk_context_create(p);
        tesk_tensor *r = tesk_new_tensor_2d(gctx, TESK_TYPE_F32, 4, 1);
        tesk_set_input(r);
        tesk_tensor *y = b;
        // Each add gets per-device tensor records, 600 in all, more than a device's first record
        // context holds.
        for (int i = 0; i < n_steps; i++) y = tesk_add(gctx, y, r);  // b + n_steps * r, cut like b
        tesk_set_output(y);
        tesk_cgraph *graph = tesk_new_graph(gctx);
        tesk_build_forward_expand(graph, y);
        tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
        ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
        const tesk_backend_meta_buffer_context *cbuf = tesk_backend_meta_buffer_ctx(y->buffer);
        // The current transient set already had to add record contexts: the more list at index 1
        // is not empty.
        EXPECT_FALSE(cbuf->transient[cbuf->i_transient].more[1].empty());
        // The last value differs per round, so round 1 cannot pass on round 0's leftovers; for
        // example, bv[3] = 2 becomes 2 + 600 * 1 = 602 in round 1.
        const std::vector<float> rv = {0.5f, -1.0f, 0.25f, (float)round};
        tesk_backend_tensor_set(r, rv.data(), 0, tesk_nbytes(r));
        ASSERT_EQ(tesk_backend_graph_compute(be, graph), TESK_STATUS_SUCCESS);
        std::vector<float> got(12);
        tesk_backend_tensor_get(y, got.data(), 0, tesk_nbytes(y));
        // Every value is a multiple of 1/8 well below 1000 in magnitude, so the 600 float
        // additions are exact and equality holds; for example, 0.5 + 600 * 0.5 = 300.5.
        for (size_t i = 0; i < 12; i++) EXPECT_EQ(got[i], bv[i] + (float)n_steps * rv[i % 4]) << i;
        tesk_gallocr_free(galloc);
        tesk_context_free(gctx);
    }
    tesk_backend_free(be);
}

TEST(BackendMeta, GraphWithGradientsStops) {
    MetaFixture fx(2);
    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    // Sized for a graph that carries gradients.
    tesk_init_params p = {16 * tesk_tensor_overhead() + tesk_graph_overhead_sized(16, true), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_cgraph *g = tesk_new_graph_sized(gctx, 16, true);
    // The meta backend stops on a graph with gradients, even one with no nodes.
    EXPECT_DEATH(tesk_backend_graph_compute(be, g), "cgraph->grads == nullptr");
    tesk_context_free(gctx);
    tesk_backend_free(be);
}

// The partial results summed across devices must have one layout on every
// device; a device whose part differs is refused before anything is queued.
TEST(BackendMeta, PartialResultsOfDifferentLayoutsAreRefused) {
    MetaFixture fx(2);
    // Both operands are cut along 0 the same way, so their product is a partial sum on each
    // device.
    ss_t st = make_state(TESK_BACKEND_SPLIT_AXIS_0, {4, 4});
    tesk_tensor *a = fx.weight("a", 8, 3, &st);
    tesk_tensor *b = fx.weight("b", 8, 2, &st);
    fx.alloc_weights();
    tesk_init_params p = {16 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_tensor *prod = tesk_mul_mat(gctx, a, b);  // [3, 2], partial sums
    tesk_tensor *out = tesk_scale(gctx, prod, 2.0f);
    tesk_cgraph *graph = tesk_new_graph(gctx);
    tesk_build_forward_expand(graph, out);
    tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
    ASSERT_EQ(tesk_backend_meta_get_split_state(prod, false).axis, TESK_BACKEND_SPLIT_AXIS_PARTIAL);
    // After allocation, device 1's part of the product is made one row shorter than device 0's.
    tesk_backend_meta_buffer_simple_tensor(prod, 1)->ne[1] = 1;
    tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
    // Compute stops with this message before anything runs.
    EXPECT_DEATH(tesk_backend_graph_compute(be, graph), "partial results differ in layout across devices");
    tesk_backend_free(be);
    tesk_gallocr_free(galloc);
    tesk_context_free(gctx);
}

// ---- encoder layer ---------------------------------------------------------------------------------------

// One encoder layer: pre-norm self-attention over EH heads and a GELU
// feed-forward, each with a residual. Attention heads and feed-forward
// columns are spread over the devices.
constexpr int64_t ED = 16, EH = 4, EHD = 4, ET = 5, EF = 24;

// Pointers to the tensors of one layer, all F32 and made in one context by encoder_weights; the
// struct owns none of them.
struct EncoderWeights {
    tesk_tensor *g1, *b1;       // [ED]
    tesk_tensor *wq, *wk, *wv;  // [ED, ED], output rows cut by heads
    tesk_tensor *bq, *bk, *bv;  // [ED], cut like the rows
    tesk_tensor *wo;            // [ED, ED], input columns cut by heads: partial sums
    tesk_tensor *bo, *g2, *b2;  // [ED]
    tesk_tensor *w1;            // [ED, EF], output rows cut
    tesk_tensor *c1;            // [EF]
    tesk_tensor *w2;            // [EF, ED], input columns cut: partial sums
    tesk_tensor *c2;            // [ED]
};

// Creates the layer's graph nodes in c and returns the last one. It only builds nodes, so the same
// function serves both the one-CPU reference and the meta device.
tesk_tensor *encoder_layer(tesk_context *c, const EncoderWeights &w, tesk_tensor *x /* [ED, ET] */) {
    // Layer norm: normalises each column of x, then scales by g1 and shifts by b1.
    tesk_tensor *ln = tesk_add(c, tesk_mul(c, tesk_norm(c, x, 1e-5f), w.g1), w.b1);  // [ED, ET]
    // Projects ln, adds the bias and splits the ED rows into EH heads of EHD values each (4 x 4 =
    // 16).
    auto heads = [&](tesk_tensor *wt, tesk_tensor *bt) {                             // [EHD, EH, ET]
        return tesk_reshape_3d(c, tesk_add(c, tesk_mul_mat(c, wt, ln), bt), EHD, EH, ET);
    };
    // q and k become [EHD, ET, EH] views, one matrix per head; v is permuted differently and made
    // contiguous for its product with the attention weights.
    tesk_tensor *q = tesk_permute(c, heads(w.wq, w.bq), 0, 2, 1, 3);                 // [EHD, ET, EH]
    tesk_tensor *k = tesk_permute(c, heads(w.wk, w.bk), 0, 2, 1, 3);                 // [EHD, ET, EH]
    tesk_tensor *v = tesk_cont(c, tesk_permute(c, heads(w.wv, w.bv), 1, 2, 0, 3));   // [ET, EHD, EH]
    // Per-head attention weights: k times q, scaled by 0.5 = 1/sqrt(EHD), then soft-maxed.
    tesk_tensor *kq = tesk_soft_max(c, tesk_scale(c, tesk_mul_mat(c, k, q), 0.5f));  // [ET, ET, EH]
    tesk_tensor *kqv = tesk_mul_mat(c, v, kq);                                       // [EHD, ET, EH]
    // The heads are joined back into ED x ET before the output projection.
    tesk_tensor *attn = tesk_reshape_2d(c, tesk_cont(c, tesk_permute(c, kqv, 0, 2, 1, 3)), ED, ET);
    // wo's input columns are cut, so its product is a partial sum; bo and the residual x are added
    // after it.
    tesk_tensor *x1 = tesk_add(c, tesk_add(c, tesk_mul_mat(c, w.wo, attn), w.bo), x);  // [ED, ET]
    tesk_tensor *ln2 = tesk_add(c, tesk_mul(c, tesk_norm(c, x1, 1e-5f), w.g2), w.b2);
    // Feed-forward: w1 with cut rows plus bias, then GELU in its erf form; w2 maps back to ED as
    // partial sums, followed by the second residual.
    tesk_tensor *h = tesk_gelu_erf(c, tesk_add(c, tesk_mul_mat(c, w.w1, ln2), w.c1));  // [EF, ET]
    return tesk_add(c, tesk_add(c, tesk_mul_mat(c, w.w2, h), w.c2), x1);               // [ED, ET]
}

// The layer's weights in ctx, with the states of a split by head counts and
// feed-forward counts per device (registered in table when given).
EncoderWeights encoder_weights(tesk_context *ctx, StateTable *table, const std::vector<int64_t> &heads,
                               const std::vector<int64_t> &ffn) {
    // Rows per device are heads times EHD; for example, heads {3, 1} give {12, 4}.
    std::vector<int64_t> rows;
    for (int64_t h : heads) rows.push_back(h * EHD);
    const ss_t out_rows = make_state(TESK_BACKEND_SPLIT_AXIS_1, rows),
               in_cols = make_state(TESK_BACKEND_SPLIT_AXIS_0, rows);
    // The q, k and v biases are single rows of ED values, so cutting them along 0 follows the
    // projections' output rows.
    const ss_t bias_rows = make_state(TESK_BACKEND_SPLIT_AXIS_0, rows);
    const ss_t ffn_rows = make_state(TESK_BACKEND_SPLIT_AXIS_1, ffn),
               ffn_cols = make_state(TESK_BACKEND_SPLIT_AXIS_0, ffn);
    // Registers a state only when both a table and a state are given. The reference passes no
    // table, and tensors made with a null state stay mirrored.
    auto make = [&](const char *name, int64_t ne0, int64_t ne1, const ss_t *st) {
        tesk_tensor *t = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, ne0, ne1);
        tesk_set_name(t, name);
        if (table != nullptr && st != nullptr) table->states[name] = *st;
        return t;
    };
    EncoderWeights w;
    w.g1 = make("g1", ED, 1, nullptr);
    w.b1 = make("b1", ED, 1, nullptr);
    w.wq = make("wq", ED, ED, &out_rows);
    w.wk = make("wk", ED, ED, &out_rows);
    w.wv = make("wv", ED, ED, &out_rows);
    w.bq = make("bq", ED, 1, &bias_rows);
    w.bk = make("bk", ED, 1, &bias_rows);
    w.bv = make("bv", ED, 1, &bias_rows);
    w.wo = make("wo", ED, ED, &in_cols);
    w.bo = make("bo", ED, 1, nullptr);
    w.g2 = make("g2", ED, 1, nullptr);
    w.b2 = make("b2", ED, 1, nullptr);
    w.w1 = make("w1", ED, EF, &ffn_rows);
    // c1 is added to w1's output rows, so it is cut along 0 by the same feed-forward counts.
    w.c1 = make("c1", EF, 1, &ffn_cols);
    w.w2 = make("w2", EF, ED, &ffn_cols);
    w.c2 = make("c2", ED, 1, nullptr);
    return w;
}

void set_encoder_weights(const EncoderWeights &w) {
    tesk_tensor *const all[] = {w.g1, w.b1, w.wq, w.wk, w.wv, w.bq, w.bk, w.bv,
                                w.wo, w.bo, w.g2, w.b2, w.w1, w.c1, w.w2, w.c2};
    // Each tensor gets ramp values at its own scale: 0.3, then -0.33, 0.363 and so on, with the
    // sign flipping every time.
    float scale = 0.3f;
    for (tesk_tensor *t : all) {
        const std::vector<float> v = ramp((size_t)tesk_nelements(t), scale);
        tesk_backend_tensor_set(t, v.data(), 0, tesk_nbytes(t));
        scale = -scale * 1.1f;
    }
}

// The layer through one plain CPU backend: the reference.
std::vector<float> encoder_on_cpu(const std::vector<float> &xv) {
    // The same weights and values on one plain CPU backend. With a null table, the counts {EH} and
    // {EF} build states that are never registered.
    tesk_backend_t cpu = tesk_backend_dev_init(cpu_dev(), nullptr);
    tesk_backend_cpu_set_n_threads(cpu, 2);
    tesk_init_params wp = {32 * tesk_tensor_overhead(), nullptr, true};
    tesk_context *wctx = tesk_context_create(wp);
    const EncoderWeights w = encoder_weights(wctx, nullptr, {EH}, {EF});
    // All weights go into one CPU buffer of this backend before set_encoder_weights writes them.
    tesk_backend_buffer_t wbuf = tesk_backend_alloc_ctx_tensors(wctx, cpu);
    set_encoder_weights(w);
    tesk_init_params p = {256 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_tensor *x = tesk_new_tensor_2d(gctx, TESK_TYPE_F32, ED, ET);
    tesk_set_input(x);
    tesk_tensor *out = encoder_layer(gctx, w, x);
    tesk_set_output(out);
    tesk_cgraph *graph = tesk_new_graph(gctx);
    tesk_build_forward_expand(graph, out);
    tesk_gallocr_t galloc = tesk_gallocr_new(tesk_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
    tesk_backend_tensor_set(x, xv.data(), 0, tesk_nbytes(x));
    EXPECT_EQ(tesk_backend_graph_compute(cpu, graph), TESK_STATUS_SUCCESS);
    std::vector<float> got((size_t)(ED * ET));
    tesk_backend_tensor_get(out, got.data(), 0, tesk_nbytes(out));
    tesk_gallocr_free(galloc);
    tesk_context_free(gctx);
    tesk_backend_buffer_free(wbuf);
    tesk_context_free(wctx);
    tesk_backend_free(cpu);
    return got;
}

TEST(BackendMeta, EncoderLayerMatchesOneDevice) {
    struct Case {
        std::vector<int64_t> heads, ffn;
    };
    // In each case the heads add up to EH = 4 and the feed-forward counts to EF = 24.
    const Case cases[] = {
        {{2, 2}, {12, 12}},
        {{3, 1}, {20, 4}},
        {{1, 1, 1, 1}, {6, 6, 6, 6}},
        {{1, 2, 1, 0}, {4, 10, 0, 10}},  // a device without heads, one without feed-forward columns
    };
    const std::vector<float> xv = ramp((size_t)(ED * ET), 1.7f);
    // One reference serves every case, since all cases use the same input and weight values.
    const std::vector<float> ref = encoder_on_cpu(xv);
    for (const Case &c : cases) {
        SCOPED_TRACE("devices " + std::to_string(c.heads.size()) +
                     ", heads on device 0: " + std::to_string(c.heads[0]));
        MetaFixture fx(c.heads.size());
        const EncoderWeights w = encoder_weights(fx.wctx, &fx.table, c.heads, c.ffn);
        fx.alloc_weights();
        set_encoder_weights(w);
        tesk_init_params p = {256 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
        tesk_context *gctx = tesk_context_create(p);
        tesk_tensor *x = tesk_new_tensor_2d(gctx, TESK_TYPE_F32, ED, ET);
        tesk_set_input(x);
        tesk_tensor *out = encoder_layer(gctx, w, x);
        tesk_set_output(out);
        tesk_cgraph *graph = tesk_new_graph(gctx);
        tesk_build_forward_expand(graph, out);
        tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
        ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
        tesk_backend_tensor_set(x, xv.data(), 0, tesk_nbytes(x));
        tesk_backend_t be = tesk_backend_dev_init(fx.dev, nullptr);
        for (size_t j = 0; j < c.heads.size(); j++)
            tesk_backend_cpu_set_n_threads(tesk_backend_meta_simple_backend(be, j), 2);
        ASSERT_EQ(tesk_backend_graph_compute(be, graph), TESK_STATUS_SUCCESS);
        std::vector<float> got(ref.size());
        tesk_backend_tensor_get(out, got.data(), 0, tesk_nbytes(out));
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_NEAR(got[i], ref[i], 1e-5 * (std::fabs(ref[i]) + 1.0)) << "element " << i;
        }
        tesk_backend_free(be);
        tesk_gallocr_free(galloc);
        tesk_context_free(gctx);
    }
}

// ---- split-state rules ------------------------------------------------------------------------------------

struct WeightSpec {
    // One weight of a rule case: its name, its sizes and the state registered for it; ne2 lets a
    // case build a stack of matrices.
    std::string name;
    int64_t ne0, ne1;
    ss_t state;
    int64_t ne2 = 1;
};

struct RuleCase {
    const char *what;
    std::vector<WeightSpec> weights;
    // Makes the node under test from the named weights. Its state, asked with assume_sync, must
    // name axis and, for a cut, give the per-device totals; when death is set, allocation must
    // stop with that message instead.
    std::function<tesk_tensor *(tesk_context *, std::map<std::string, tesk_tensor *> &)> build;
    bool assume_sync;
    tesk_backend_split_axis axis;
    std::vector<int64_t> totals;  // per-device totals of a cut result
    const char *death;            // the stop message, or null
};

// Shorthand for a one-segment cut along axis with the given per-device counts.
ss_t cut(int axis, std::vector<int64_t> counts) {
    return make_state((tesk_backend_split_axis)axis, counts);
}
const ss_t MIRR = make_state(TESK_BACKEND_SPLIT_AXIS_MIRRORED);

TEST(BackendMeta, SplitStateRules) {
    using W = std::map<std::string, tesk_tensor *>;
    // Every case runs on two devices; totals give, per device, the result's extent along its cut
    // axis, summed over segments.
    const RuleCase cases[] = {
        {"weights cut along 1 times mirrored input",
         {{"w", 64, 32, cut(1, {16, 16})}},
         [](tesk_context *c, W &w) {
             // An unnamed 64 x 5 tensor in the graph context, which table_cb reports as mirrored.
             return tesk_mul_mat(c, w["w"], tesk_new_tensor_2d(c, TESK_TYPE_F32, 64, 5));
         },
         false,
         TESK_BACKEND_SPLIT_AXIS_0,
         {16, 16},
         nullptr},
        {"mirrored weights times input cut along 1",
         {{"w", 8, 6, MIRR}, {"x", 8, 5, cut(1, {2, 3})}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["w"], w["x"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {2, 3},
         nullptr},
        {"both cut along 0: partial",
         {{"a", 8, 4, cut(0, {3, 5})}, {"b", 8, 2, cut(0, {3, 5})}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["a"], w["b"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_PARTIAL,
         {},
         nullptr},
        {"both cut along 0 after the sum: mirrored",
         {{"a", 8, 4, cut(0, {3, 5})}, {"b", 8, 2, cut(0, {3, 5})}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["a"], w["b"]); },
         true,
         TESK_BACKEND_SPLIT_AXIS_MIRRORED,
         {},
         nullptr},
        {"cut along 0 with unequal totals",
         {{"a", 8, 4, cut(0, {3, 5})}, {"b", 8, 2, cut(0, {4, 4})}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["a"], w["b"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         R"(split_states_equal\(src_ss\[0\], src_ss\[1\]\))"},
        {"unsupported product",
         {{"a", 8, 4, cut(1, {2, 2})}, {"b", 8, 2, cut(1, {1, 1})}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["a"], w["b"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         "unsupported mul_mat split states"},
        {"reshape of rows cut along 1",
         {{"w", 8, 4, cut(1, {2, 2})}},
         [](tesk_context *c, W &w) { return tesk_reshape_1d(c, w["w"], 32); },
         false,
         TESK_BACKEND_SPLIT_AXIS_0,
         {16, 16},
         nullptr},
        {"repeat along a cut axis",
         {{"w", 4, 6, cut(1, {2, 4})}},
         [](tesk_context *c, W &w) {
             // The repeat doubles 6 rows to 12, so each device's share doubles: {2, 4} becomes {4,
             // 8}.
             return tesk_repeat(c, w["w"], tesk_new_tensor_2d(c, TESK_TYPE_F32, 4, 12));
         },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {4, 8},
         nullptr},
        {"add of a cut tensor and a broadcast mirrored row",
         {{"w", 4, 6, cut(1, {2, 4})}, {"r", 4, 1, MIRR}},
         [](tesk_context *c, W &w) { return tesk_add(c, w["w"], w["r"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {2, 4},
         nullptr},
        {"add of tensors cut along different axes",
         {{"a", 4, 6, cut(1, {2, 4})}, {"b", 4, 6, cut(0, {2, 2})}},
         [](tesk_context *c, W &w) { return tesk_add(c, w["a"], w["b"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         "ret.axis != TESK_BACKEND_SPLIT_AXIS_UNKNOWN"},
        {"transpose swaps axes 0 and 1",
         {{"w", 4, 6, cut(0, {1, 3})}},
         [](tesk_context *c, W &w) { return tesk_cont(c, tesk_transpose(c, w["w"])); },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {1, 3},
         nullptr},
        {"norm over rows cut along 1",
         {{"w", 4, 6, cut(1, {5, 1})}},
         [](tesk_context *c, W &w) { return tesk_rms_norm(c, w["w"], 1e-5f); },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {5, 1},
         nullptr},
        {"norm over a cut row",
         {{"w", 4, 6, cut(0, {1, 3})}},
         [](tesk_context *c, W &w) { return tesk_rms_norm(c, w["w"], 1e-5f); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         R"(src_ss\[0\].axis != TESK_BACKEND_SPLIT_AXIS_0)"},
        {"concat of mirrored and cut along the concat axis",
         {{"a", 4, 6, MIRR}, {"b", 4, 6, cut(0, {1, 3})}},
         [](tesk_context *c, W &w) { return tesk_concat(c, w["a"], w["b"], 0); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         R"(concat_axis != src_ss\[1\].axis)"},
        {"concat across the cut axis",
         {{"a", 4, 6, cut(0, {1, 3})}, {"b", 4, 2, cut(0, {1, 3})}},
         [](tesk_context *c, W &w) { return tesk_concat(c, w["a"], w["b"], 1); },
         false,
         TESK_BACKEND_SPLIT_AXIS_0,
         {1, 3},
         nullptr},
        {"rows gathered from a table cut along 0",
         {{"w", 8, 5, cut(0, {3, 5})}},
         [](tesk_context *c, W &w) {
             // Gathering rows from a table cut along 0 keeps each device's column share, {3, 5};
             // the same gather from a table cut along 1 is refused further down.
             return tesk_get_rows(c, w["w"], tesk_new_tensor_1d(c, TESK_TYPE_I32, 3));
         },
         false,
         TESK_BACKEND_SPLIT_AXIS_0,
         {3, 5},
         nullptr},
        {"graph input is mirrored whatever the callback says",
         {{"x", 4, 4, cut(0, {2, 2})}},
         [](tesk_context *c, W &) {
             // A graph tensor named like a registered weight that has a cut state; the result
             // still comes out mirrored.
             tesk_tensor *x = tesk_new_tensor_2d(c, TESK_TYPE_F32, 4, 4);
             tesk_set_name(x, "x");
             return tesk_scale(c, x, 2.0f);
         },
         false,
         TESK_BACKEND_SPLIT_AXIS_MIRRORED,
         {},
         nullptr},
        {"mirrored times mirrored",
         {{"a", 8, 4, MIRR}, {"b", 8, 2, MIRR}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["a"], w["b"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_MIRRORED,
         {},
         nullptr},
        {"matrices cut along 2 times mirrored ones",
         {{"a", 8, 4, cut(2, {1, 2}), 3}, {"b", 8, 5, MIRR, 3}},
         [](tesk_context *c, W &w) { return tesk_mul_mat(c, w["a"], w["b"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_2,
         {1, 2},
         nullptr},
        {"permute carries the cut to where its dimension went",
         {{"w", 4, 6, cut(1, {2, 4})}},
         [](tesk_context *c, W &w) { return tesk_permute(c, w["w"], 1, 0, 2, 3); },
         false,
         TESK_BACKEND_SPLIT_AXIS_0,
         {2, 4},
         nullptr},
        {"padding beside the cut",
         {{"w", 4, 6, cut(1, {2, 4})}},
         [](tesk_context *c, W &w) { return tesk_pad(c, w["w"], 2, 0, 0, 0); },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {2, 4},
         nullptr},
        {"padding along the cut",
         {{"w", 4, 6, cut(0, {1, 3})}},
         [](tesk_context *c, W &w) { return tesk_pad(c, w["w"], 2, 0, 0, 0); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         R"(tensor->op_params\[2\*src_ss\[0\].axis \+ 1\] == 0)"},
        {"soft-max over rows cut along 1",
         {{"w", 4, 6, cut(1, {5, 1})}},
         [](tesk_context *c, W &w) { return tesk_soft_max(c, w["w"]); },
         false,
         TESK_BACKEND_SPLIT_AXIS_1,
         {5, 1},
         nullptr},
        {"concat of mirrored tensors",
         {{"a", 4, 6, MIRR}, {"b", 4, 2, MIRR}},
         [](tesk_context *c, W &w) { return tesk_concat(c, w["a"], w["b"], 1); },
         false,
         TESK_BACKEND_SPLIT_AXIS_MIRRORED,
         {},
         nullptr},
        {"source without elements",
         {{"e", 4, 0, MIRR}, {"m", 4, 3, MIRR}},
         [](tesk_context *c, W &w) { return tesk_concat(c, w["e"], w["m"], 1); },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         R"(src_ss\[i\].axis != TESK_BACKEND_SPLIT_AXIS_UNKNOWN)"},
        {"rows gathered from a table cut along 1",
         {{"w", 8, 4, cut(1, {2, 2})}},
         [](tesk_context *c, W &w) {
             return tesk_get_rows(c, w["w"], tesk_new_tensor_1d(c, TESK_TYPE_I32, 3));
         },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         "ret.axis != TESK_BACKEND_SPLIT_AXIS_UNKNOWN"},
        {"source outside a meta buffer",
         {},
         [](tesk_context *c, W &) {
             // Static, so the memory and the host buffer exist once and outlive the lambda. The
             // tensor is placed at the buffer's base, outside any meta buffer.
             alignas(64) static float mem[64];
             static tesk_backend_buffer_t host = tesk_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
             tesk_tensor *h = tesk_new_tensor_1d(c, TESK_TYPE_F32, 4);
             tesk_backend_tensor_alloc(host, h, tesk_backend_buffer_get_base(host));
             return tesk_scale(c, h, 2.0f);
         },
         false,
         TESK_BACKEND_SPLIT_AXIS_UNKNOWN,
         {},
         R"(tesk_backend_buffer_is_meta\(meta_buf\))"},
    };
    // Each case gets its own fixture, so its table and buffers start empty.
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        MetaFixture fx(2);
        W w;
        for (const WeightSpec &ws : c.weights)
            w[ws.name] = fx.weight(ws.name.c_str(), ws.ne0, ws.ne1, &ws.state, ws.ne2);
        // A case without weights allocates no weight buffer.
        if (!c.weights.empty()) fx.alloc_weights();
        tesk_init_params p = {64 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
        tesk_context *gctx = tesk_context_create(p);
        tesk_tensor *node = c.build(gctx, w);
        tesk_cgraph *graph = tesk_new_graph(gctx);
        tesk_build_forward_expand(graph, node);
        tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
        if (c.death != nullptr) {
            EXPECT_DEATH(tesk_gallocr_alloc_graph(galloc, graph), c.death);
        } else {
            ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
            const ss_t ss = tesk_backend_meta_get_split_state(node, c.assume_sync);
            // Axes are compared through their names, so a failure prints readable values.
            EXPECT_STREQ(tesk_backend_split_axis_name(ss.axis), tesk_backend_split_axis_name(c.axis));
            for (size_t j = 0; j < c.totals.size(); j++) {
                int64_t total = 0;
                // The 2 in s * 2 + j is the device count, which sets the layout of ne. In the
                // reshape case, for example, each device has one segment of 16, its 2 rows of 8.
                for (uint32_t s = 0; s < ss.n_segments; s++) total += (int64_t)ss.nr[s] * ss.ne[s * 2 + j];
                EXPECT_EQ(total, c.totals[j]) << "device " << j;
            }
        }
        tesk_gallocr_free(galloc);
        tesk_context_free(gctx);
    }
}

TEST(BackendMeta, CacheDropsStaleEntries) {
    MetaFixture fx(2);
    ss_t st = cut(1, {2, 2});
    tesk_tensor *w = fx.weight("w", 8, 4, &st);
    fx.alloc_weights();
    tesk_init_params p = {16 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_tensor *r = tesk_reshape_1d(gctx, w, 32);
    tesk_cgraph *graph = tesk_new_graph(gctx);
    tesk_build_forward_expand(graph, r);
    tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
    // r, a reshape of w cut along 1 into {2, 2}, comes out cut along 0.
    EXPECT_EQ(tesk_backend_meta_get_split_state(r, false).axis, TESK_BACKEND_SPLIT_AXIS_0);
    // The weight's state changes behind the cache; the stale view is recomputed
    // once its own record changes.
    fx.table.states["w"] = MIRR;
    // The table has changed, but r's cached state is still returned.
    EXPECT_EQ(tesk_backend_meta_get_split_state(r, false).axis, TESK_BACKEND_SPLIT_AXIS_0);
    r->op_params[0] ^= 1;
    // Once r's record changes, its state is worked out again from w's new mirrored state.
    EXPECT_EQ(tesk_backend_meta_get_split_state(r, false).axis, TESK_BACKEND_SPLIT_AXIS_MIRRORED);
    EXPECT_EQ(tesk_backend_meta_get_split_state(w, false).axis, TESK_BACKEND_SPLIT_AXIS_MIRRORED);
    tesk_gallocr_free(galloc);
    tesk_context_free(gctx);
}

TEST(BackendMeta, DebugLineDescribesNewStates) {
    MetaFixture fx(2);
    ss_t st = cut(1, {2, 2});
    tesk_tensor *w = fx.weight("w", 8, 4, &st);
    fx.alloc_weights();
    // Setting debug to 1 on the weight buffer's context logs a line for each state worked out.
    tesk_backend_meta_buffer_ctx(fx.wbuf)->debug = 1;
    tesk_init_params p = {16 * tesk_tensor_overhead() + tesk_graph_overhead(), nullptr, true};
    tesk_context *gctx = tesk_context_create(p);
    tesk_tensor *r = tesk_reshape_1d(gctx, w, 32);
    tesk_set_name(r, "r");
    tesk_cgraph *graph = tesk_new_graph(gctx);
    tesk_build_forward_expand(graph, r);
    tesk_gallocr_t galloc = tesk_gallocr_new(fx.buft);
    LogCapture log;
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, graph));
    // The line lists the sources in braces, then the result, each as name[op, axis, {per-device
    // count x repetitions}]. w has 2 rows per device and r has 16 elements per device.
    EXPECT_NE(log.all().find("SPLIT_STATE: {w[NONE, 1, {2x1, 2x1}]} -> r[RESHAPE, 0, {16x1, 16x1}]\n"),
              std::string::npos)
        << log.all();
    // A cached answer is not logged again.
    log.clear();
    tesk_backend_meta_get_split_state(r, true);
    EXPECT_EQ(log.all().find("-> r["), std::string::npos);
    tesk_gallocr_free(galloc);
    tesk_context_free(gctx);
}

TEST(BackendMeta, AxisNames) {
    const std::pair<tesk_backend_split_axis, const char *> names[] = {
        {TESK_BACKEND_SPLIT_AXIS_0, "0"},
        {TESK_BACKEND_SPLIT_AXIS_3, "3"},
        {TESK_BACKEND_SPLIT_AXIS_MIRRORED, "MIRRORED"},
        {TESK_BACKEND_SPLIT_AXIS_PARTIAL, "PARTIAL"},
        {TESK_BACKEND_SPLIT_AXIS_NONE, "NONE"},
        {TESK_BACKEND_SPLIT_AXIS_UNKNOWN, "UNKNOWN"},
    };
    // Each named axis value maps to its text.
    for (const auto &n : names) EXPECT_STREQ(tesk_backend_split_axis_name(n.first), n.second);
    // A value without a name stops with a fatal error.
    EXPECT_DEATH(tesk_backend_split_axis_name((tesk_backend_split_axis)5), "fatal error");
}

}  // namespace
