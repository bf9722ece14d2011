// Where the speech engine computes and keeps its weights, against test
// devices in the registry: the GPU choice and its log lines, accelerators,
// the CPU backend last, the preferred buffer types, and the per-weight
// choice of a buffer type by a trial operation.
#include <gtest/gtest.h>

#include <string>

#include "sched_backends.h"
#include "speech_log_capture.h"
#include "speech_model_writer.h"
#include "test_backend.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

using tesk_test::PickyBackend;
using tesk_test::ScalarBackend;

namespace {

// One CPU, two GPUs and an accelerator in one test registry. The GPUs are counted in list order:
// gpu0 is GPU 0 and gpu1 is GPU 1 in the log lines below.
struct Devices {
    ScalarBackend cpu{"speech-cpu", TESK_BACKEND_DEVICE_TYPE_CPU};
    PickyBackend gpu0{"speech-gpu0"};
    PickyBackend gpu1{"speech-gpu1"};
    ScalarBackend accel{"speech-accel", TESK_BACKEND_DEVICE_TYPE_ACCEL};
    tesk_test::TestRegistry reg{"speech-test", {cpu.dev(), gpu0.dev(), gpu1.dev(), accel.dev()}};

    Devices() {
        // The weights live in plain host memory, which the test CPU reads.
        cpu.readable = {tesk_backend_cpu_buffer_type()};
        tesk_backend_register(reg.get());
    }
};

// Registered once for the whole program: the registry keeps what it lists.
Devices &devices() {
    // Never deleted, so the registered devices stay valid until the program ends.
    static Devices *d = new Devices;
    return *d;
}

// Index in the global device list, which may also hold other registered devices; SIZE_MAX if the
// device is absent. The log lines print this index.
size_t index_of(tesk_backend_dev_t dev) {
    for (size_t i = 0; i < tesk_backend_dev_count(); i++) {
        if (tesk_backend_dev_get(i) == dev) return i;
    }
    return SIZE_MAX;
}

vadavur_context_params gpu_params(bool use_gpu, int gpu_device) {
    vadavur_context_params p = vadavur_context_params_defaults();
    p.use_gpu = use_gpu;
    p.gpu_device = gpu_device;
    return p;
}

}  // namespace

TEST(SpeechBackends, SecondGpuIsChosenAndTheCpuComesLast) {
    Devices &d = devices();
    SpeechLogCapture log;
    // gpu_device 1 picks the GPU with count 1, gpu1. Each GPU is logged with its global index and
    // GPU count.
    std::vector<tesk_backend_t> backends = vadavur_backend_init(gpu_params(true, 1));

    const std::string i0 = std::to_string(index_of(d.gpu0.dev()));
    const std::string i1 = std::to_string(index_of(d.gpu1.dev()));
    EXPECT_TRUE(
        log.has("vadavur_backend_init_gpu: found GPU device " + i0 + ": speech-gpu0 (type: 1, cnt: 0)\n"))
        << log.all();
    EXPECT_TRUE(
        log.has("vadavur_backend_init_gpu: found GPU device " + i1 + ": speech-gpu1 (type: 1, cnt: 1)\n"));
    EXPECT_TRUE(log.has("vadavur_backend_init_gpu: using speech-gpu1 backend\n"));
    EXPECT_TRUE(log.has("vadavur_backend_init: using speech-accel backend\n"));

    ASSERT_GE(backends.size(), 3u);
    // The order is the chosen GPU, then accelerators, then the CPU backend last.
    EXPECT_EQ(backends[0], d.gpu1.get());
    EXPECT_EQ(backends[1], d.accel.get());
    EXPECT_EQ(tesk_backend_dev_type(tesk_backend_get_device(backends.back())), TESK_BACKEND_DEVICE_TYPE_CPU);
    // The caller owns each returned backend and frees it.
    for (tesk_backend_t b : backends) tesk_backend_free(b);
}

TEST(SpeechBackends, NoGpuWhenSwitchedOffOrOutOfRange) {
    devices();
    // -1 and 5 match neither test GPU, so no GPU is used.
    for (int gpu_device : {-1, 5}) {
        SpeechLogCapture log;
        std::vector<tesk_backend_t> backends = vadavur_backend_init(gpu_params(true, gpu_device));
        EXPECT_TRUE(log.has("vadavur_backend_init_gpu: no GPU found\n"));
        for (tesk_backend_t b : backends) {
            EXPECT_NE(tesk_backend_dev_type(tesk_backend_get_device(b)), TESK_BACKEND_DEVICE_TYPE_GPU);
            tesk_backend_free(b);
        }
    }

    SpeechLogCapture log;
    std::vector<tesk_backend_t> backends = vadavur_backend_init(gpu_params(false, 0));
    EXPECT_TRUE(log.has("vadavur_backend_init_gpu: no GPU found\n"));
    // With use_gpu false, the GPU search logs no device lines at all.
    EXPECT_FALSE(log.contains("device "));
    for (tesk_backend_t b : backends) tesk_backend_free(b);
}

TEST(SpeechBackends, WeightBufferTypesInOrderOfPreference) {
    Devices &d = devices();
    vadavur_buft_list list = vadavur_collect_weight_bufts(gpu_params(true, 1));
    ASSERT_GE(list.size(), 2u);
    // The chosen GPU's buffer type comes first and the host buffer type last.
    EXPECT_EQ(list.front().first, d.gpu1.dev());
    EXPECT_EQ(list.front().second, d.gpu1.buft());
    EXPECT_EQ(list.back().second, tesk_backend_cpu_buffer_type());

    list = vadavur_collect_weight_bufts(gpu_params(false, 0));
    EXPECT_EQ(list.back().second, tesk_backend_cpu_buffer_type());
    // Without the GPU, neither gpu1 nor its buffer type appears in the list.
    for (const auto &entry : list) EXPECT_NE(entry.first, d.gpu1.dev());
}

TEST(SpeechBackends, ExtraBufferTypeServesOnlyMatrixReads) {
    Devices &d = devices();
    // An extra buffer type on the CPU device, listed ahead of the host type.
    tesk_test::TestBufferType extra("EXTRA", d.cpu.dev());
    const vadavur_buft_list list = {{d.cpu.dev(), extra.get()},
                                    {d.cpu.dev(), tesk_backend_cpu_buffer_type()}};

    // The context is sized for 8 tensor headers; the weight below gets no buffer (checked further
    // down).
    tesk_init_params params = {8 * tesk_tensor_overhead(), nullptr, true};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *w = tesk_new_tensor_2d(ctx, TESK_TYPE_F16, 64, 64);
    const vadavur_hparams hp;

    // Trial operations of matrix product and row lookup accept the extra type.
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_MUL_MAT, list), extra.get());
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_GET_ROWS, list), extra.get());
    // Norm and bias weights never go to an extra type, even one that would take them.
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_ADD, list), tesk_backend_cpu_buffer_type());
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_MUL, list), tesk_backend_cpu_buffer_type());
    // Choosing a buffer type does not give the weight a buffer.
    EXPECT_EQ(w->buffer, nullptr);

    // A device that refuses the trial operation leaves the weight in host memory.
    d.cpu.refused = {TESK_OP_MUL_MAT};
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_MUL_MAT, list), tesk_backend_cpu_buffer_type());
    // The device singleton is shared by all tests, so the refusal list must be cleared.
    d.cpu.refused.clear();

    // Nothing qualifies: null, which the loader reports.
    const vadavur_buft_list only_extra = {{d.cpu.dev(), extra.get()}};
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_ADD, only_extra), nullptr);

    // A GPU entry takes every weight.
    const vadavur_buft_list gpu_first = {{d.gpu0.dev(), d.gpu0.buft()},
                                         {d.cpu.dev(), tesk_backend_cpu_buffer_type()}};
    // Even an ADD weight, which the extra type would not get, goes to the GPU buffer type.
    EXPECT_EQ(vadavur_select_weight_buft(hp, w, TESK_OP_ADD, gpu_first), d.gpu0.buft());

    tesk_context_free(ctx);
}

// ---- state set-up (allocation only, so any CPU-type device will do) ----

namespace {

// Audio context 1500, text context 448, width 384, 6 heads and 4 layers on each side, and 300
// words.
tesk_test::SpeechModelOptions base_sized_options() {
    tesk_test::SpeechModelOptions opts;
    opts.n_audio_ctx = 1500;
    opts.n_text_ctx = 448;
    opts.n_audio_state = opts.n_text_state = 384;
    opts.n_audio_head = opts.n_text_head = 6;
    opts.n_audio_layer = opts.n_text_layer = 4;
    opts.n_words = 300;
    return opts;
}

}  // namespace

TEST(SpeechStateSetUp, CachesAndComputeBuffersOfATinySizedModel) {
    devices();
    // Header only: the weights get memory but no contents, which is all
    // that sizing the graphs needs.
    std::vector<uint8_t> bytes = tesk_test::speech_model_header(base_sized_options());
    vadavur_context_params params = gpu_params(false, 0);
    vadavur_context *ctx = vadavur_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
    ASSERT_NE(ctx, nullptr);

    SpeechLogCapture log;
    vadavur_state *state = vadavur_init_state(ctx);
    ASSERT_NE(state, nullptr) << log.all();
    // 448 text positions pad up to the next multiple of 256, which is 512; 1500 audio positions
    // pad to 1536 for both the cross and pad caches.
    EXPECT_EQ(state->kv_self.size, 512u);
    // 384 width × 4 layers × 512 cells = 786432 elements.
    EXPECT_EQ(tesk_nelements(state->kv_self.k), 384 * 4 * 512);
    EXPECT_EQ(state->kv_cross.size, 1536u);
    EXPECT_EQ(state->kv_pad.size, 1536u);
    // Keys and values of 786432 two-byte elements each give 3145728 bytes, logged as 3.15 MB;
    // cross is 384 × 4 × 1536 × 2 × 2 = 9437184 (9.44), and pad, one layer, is 2359296 (2.36).
    EXPECT_TRUE(log.has("vadavur_init_state: kv self size  =    3.15 MB\n")) << log.all();
    EXPECT_TRUE(log.has("vadavur_init_state: kv cross size =    9.44 MB\n"));
    EXPECT_TRUE(log.has("vadavur_init_state: kv pad  size  =    2.36 MB\n"));
    for (const char *what : {"conv)   = ", "encode) = ", "cross)  = ", "decode) = "}) {
        EXPECT_TRUE(log.contains(std::string("vadavur_init_state: compute buffer (") + what)) << what;
    }
    // Without DTW timestamps, no alignment-head masks are made or logged.
    EXPECT_FALSE(log.contains("alignment heads"));
    EXPECT_FALSE(log.contains("Quillon"));
    EXPECT_EQ(state->kv_self_n_decoders, 1);
    // seq_id has one entry per text position plus a null end at index 448.
    EXPECT_EQ(state->batch.seq_id[448], nullptr);
    EXPECT_EQ(state->sched_decode.meta.size() > 0, true);
    // Logits are reserved for 51864 vocabulary entries for each of 448 tokens.
    EXPECT_GE(state->logits.capacity(), (size_t)51864 * 448);
    vadavur_state_destroy(state);
    vadavur_context_destroy(ctx);
}

TEST(SpeechStateSetUp, AlignmentHeadMasks) {
    devices();
    tesk_test::SpeechModelOptions opts = base_sized_options();
    opts.n_audio_ctx = 256;
    std::vector<uint8_t> bytes = tesk_test::speech_model_header(opts);

    // Custom heads {(3, 5)} on 4 text layers of 6 heads: one mask, layer 3.
    const vadavur_ahead heads[1] = {{3, 5}};
    vadavur_context_params params = gpu_params(false, 0);
    params.flash_attn = false;
    params.dtw_token_timestamps = true;
    params.dtw_aheads_preset = VADAVUR_AHEADS_CUSTOM;
    // {count, pointer}: one custom head.
    params.dtw_aheads = {1, heads};
    {
        vadavur_context *ctx =
            vadavur_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
        ASSERT_NE(ctx, nullptr);
        SpeechLogCapture log;
        vadavur_state *state = vadavur_init_state(ctx);
        ASSERT_NE(state, nullptr) << log.all();
        // One mask slot per text layer; only layers with a chosen head get a tensor.
        ASSERT_EQ(state->aheads_masks.m.size(), 4u);
        for (int il = 0; il < 3; il++) EXPECT_EQ(state->aheads_masks.m[il], nullptr);
        tesk_tensor *m = state->aheads_masks.m[3];
        ASSERT_NE(m, nullptr);
        // One mask value per head (6), set to 1 only at head 5.
        EXPECT_EQ(m->ne[0], 6);
        EXPECT_EQ(m->ne[1], 1);
        float values[6];
        tesk_backend_tensor_get(m, values, 0, sizeof(values));
        for (int i = 0; i < 6; i++) EXPECT_EQ(values[i], i == 5 ? 1.0f : 0.0f);
        // 6 floats of 4 bytes each make 24 B.
        EXPECT_TRUE(log.has("vadavur_init_state: alignment heads masks size = 24 B\n"));
        vadavur_state_destroy(state);
        vadavur_context_destroy(ctx);
    }

    // Broken selections fail the state with their own lines.
    struct {
        int32_t preset;
        int32_t n_top;
        vadavur_ahead head;
        const char *line;
    } cases[] = {
        {VADAVUR_AHEADS_N_TOP_MOST,
         0,
         {0, 0},
         "aheads_masks_init: dtw_n_top must be between 1 and 4 for this model."},
        {VADAVUR_AHEADS_N_TOP_MOST,
         5,
         {0, 0},
         "aheads_masks_init: dtw_n_top must be between 1 and 4 for this model."},
        {VADAVUR_AHEADS_CUSTOM,
         -1,
         {4, 0},
         "aheads_masks_init: tried to set alignment head on text layer 5, but model only has 4 text layers"},
        {VADAVUR_AHEADS_CUSTOM,
         -1,
         {1, 6},
         "aheads_masks_init: tried to set alignment head on head 7, but model only has 6 heads"},
        {VADAVUR_AHEADS_CUSTOM, -1, {0, -1}, "aheads_masks_init: tried to set alignment head on head < 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        vadavur_context_params p = params;
        p.dtw_aheads_preset = c.preset;
        p.dtw_n_top = c.n_top;
        p.dtw_aheads = {1, &c.head};
        vadavur_context *ctx = vadavur_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), p);
        ASSERT_NE(ctx, nullptr);
        SpeechLogCapture log;
        // A failed mask set-up makes vadavur_init_state return null.
        EXPECT_EQ(vadavur_init_state(ctx), nullptr);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("vadavur_init_state: aheads_masks_init() failed for alignment heads masks\n"));
        vadavur_context_destroy(ctx);
    }

    // The entry points that make a state fail as a whole.
    vadavur_context_params p = params;
    p.dtw_aheads_preset = VADAVUR_AHEADS_N_TOP_MOST;
    p.dtw_n_top = 0;
    // The full init fails as a whole when its state cannot be made.
    EXPECT_EQ(vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), p), nullptr);
    p.dtw_n_top = 2;
    vadavur_context *ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), p);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->state, nullptr);
    // n_top 2 masks the last two of the four text layers, so layer 1 stays null and layer 2 has a
    // mask.
    EXPECT_EQ(ctx->state->aheads_masks.m[1], nullptr);
    EXPECT_NE(ctx->state->aheads_masks.m[2], nullptr);
    vadavur_context_destroy(ctx);
}
