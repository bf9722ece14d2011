// The speech state and graphs: caches, batch and cell bookkeeping; the
// shape of the stem, encoder, cross and decoder graphs (built without
// computing); the spectrogram entry points; and, once a CPU backend is
// registered, evaluation of a tiny random model: flash and plain attention
// agree, a batch equals its tokens one by one, and sequences sharing the
// cache do not see each other.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "speech_log_capture.h"
#include "speech_model_writer.h"
#include "test_backend.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

using tesk_test::SpeechModelOptions;

namespace {

vadavur_context_params params_with(bool flash) {
    vadavur_context_params p = vadavur_context_params_defaults();
    p.use_gpu = false;
    p.flash_attn = flash;
    return p;
}

std::vector<float> f16_to_f32(const std::vector<uint8_t> &bytes) {
    // Two bytes per half-precision value; an odd trailing byte is ignored.
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        uint16_t h;
        memcpy(&h, bytes.data() + 2 * i, 2);
        out[i] = tesk_fp16_to_fp32(h);
    }
    return out;
}

std::vector<float> tensor_values(const tesk_tensor *t) {
    std::vector<uint8_t> bytes(tesk_nbytes(t));
    tesk_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    // Reads the tensor back from its backend; F16 is widened, and any other type is taken as
    // 4-byte floats.
    if (t->type == TESK_TYPE_F16) return f16_to_f32(bytes);
    std::vector<float> out(bytes.size() / 4);
    memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// ||a - b|| / ||a||
double rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)a[i] * a[i];
    }
    // A zero reference norm divides by 1 instead, giving the absolute error.
    return std::sqrt(num / (den > 0 ? den : 1.0));
}

size_t meta_size() {
    // Metadata room for 4096 tensors and a 4096-node graph: enough to build any of the graphs
    // without allocating their data.
    return 4096 * tesk_tensor_overhead() + tesk_graph_overhead_sized(4096, false);
}

// A context loaded from a generated file and a state whose caches live in
// a test backend: enough to build every graph without computing one.
struct GraphBench {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;
    vadavur_state *state = nullptr;
    tesk_test::TestBackend backend{"graphs"};

    GraphBench(const SpeechModelOptions &opts, bool flash) {
        bytes = tesk_test::speech_model_file(opts);
        ctx = vadavur_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params_with(flash));
        if (!ctx) return;
        state = new vadavur_state;
        const vadavur_hparams &hp = ctx->model.hparams;
        // Caches are padded to multiples of 256, as in the state set-up (for example 448 becomes
        // 512).
        const int pad_text = (hp.n_text_ctx + 255) / 256 * 256;
        const int pad_audio = (hp.n_audio_ctx + 255) / 256 * 256;
        EXPECT_TRUE(vadavur_kv_cache_init(state->kv_self, backend.get(), TESK_TYPE_F16, hp.n_text_state,
                                          hp.n_text_layer, pad_text));
        EXPECT_TRUE(vadavur_kv_cache_init(state->kv_cross, backend.get(), TESK_TYPE_F16, hp.n_text_state,
                                          hp.n_text_layer, pad_audio));
        EXPECT_TRUE(vadavur_kv_cache_init(state->kv_pad, backend.get(), TESK_TYPE_F16, hp.n_audio_state, 1,
                                          pad_audio));
        // Batch room for n_text_ctx tokens.
        state->batch = vadavur_batch_alloc(hp.n_text_ctx, VADAVUR_BATCH_SEQ_MAX);
        for (vadavur_sched *s :
             {&state->sched_conv, &state->sched_encode, &state->sched_cross, &state->sched_decode}) {
            // Each scheduler gets metadata room only; nothing is reserved for computing.
            s->meta.resize(meta_size());
        }
    }
    ~GraphBench() {
        vadavur_state_destroy(state);
        vadavur_context_destroy(ctx);
    }
};

std::vector<tesk_tensor *> nodes_of(tesk_cgraph *gf, tesk_op op) {
    std::vector<tesk_tensor *> out;
    for (int i = 0; i < tesk_graph_n_nodes(gf); i++) {
        tesk_tensor *n = tesk_graph_node(gf, i);
        if (n->op == op) out.push_back(n);
    }
    return out;
}

}  // namespace

// ---- caches and batch ----

TEST(SpeechState, KvCacheHoldsZeroedKeysAndValues) {
    tesk_test::TestBackend backend("kv");
    vadavur_kv_cache cache;
    // 384 width × 4 layers × 512 cells = 786432 for keys and the same for values.
    ASSERT_TRUE(vadavur_kv_cache_init(cache, backend.get(), TESK_TYPE_F16, 384, 4, 512));
    EXPECT_EQ(tesk_nelements(cache.k), 786432);
    EXPECT_EQ(tesk_nelements(cache.v), 786432);
    EXPECT_EQ(cache.size, 512u);
    ASSERT_EQ(cache.cells.size(), 512u);
    // A pos of -1 marks a free cell.
    for (const vadavur_kv_cell &c : cache.cells) ASSERT_EQ(c.pos, -1);
    for (float v : tensor_values(cache.v)) ASSERT_EQ(v, 0.0f);
    vadavur_kv_cache_release(cache);
}

TEST(SpeechState, BatchFillAndRelease) {
    vadavur_batch batch = vadavur_batch_alloc(16, VADAVUR_BATCH_SEQ_MAX);
    // seq_id is null-terminated at index n_tokens_max, here 16.
    ASSERT_EQ(batch.seq_id[16], nullptr);
    const int32_t tokens[3] = {11, 12, 13};
    // Positions start at 7, each token belongs to sequence 0, and only the last token asks for
    // logits.
    vadavur_batch_fill(batch, tokens, 3, 7);
    EXPECT_EQ(batch.n_tokens, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(batch.token[i], tokens[i]);
        EXPECT_EQ(batch.pos[i], 7 + i);
        EXPECT_EQ(batch.n_seq_id[i], 1);
        EXPECT_EQ(batch.seq_id[i][0], 0);
        EXPECT_EQ(batch.logits[i], i == 2 ? 1 : 0);
    }
    vadavur_batch_release(batch);
    // Release clears the pointers; destroying a null state is a no-op.
    EXPECT_EQ(batch.token, nullptr);
    vadavur_state_destroy(nullptr);
}

TEST(SpeechState, CellPlacementAndTrimming) {
    tesk_test::TestBackend backend("cells");
    vadavur_kv_cache cache;
    // 16 cells of width 8 in one layer.
    ASSERT_TRUE(vadavur_kv_cache_init(cache, backend.get(), TESK_TYPE_F16, 8, 1, 16));
    vadavur_batch batch = vadavur_batch_alloc(16, VADAVUR_BATCH_SEQ_MAX);

    // An empty cache reports a cell_max of 1.
    EXPECT_EQ(vadavur_kv_cache_cell_max(cache), 1u);

    // A batch of every cell lands at 0 whatever the head.
    cache.head = 5;
    // A null token pointer is accepted here; a batch as large as the cache is placed from cell 0
    // even with the head at 5.
    vadavur_batch_fill(batch, nullptr, 16, 0);
    ASSERT_TRUE(vadavur_kv_cache_find_slot(cache, batch));
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[15].pos, 15);
    EXPECT_EQ(vadavur_kv_cache_cell_max(cache), 16u);

    // No room for one more token.
    vadavur_batch_fill(batch, nullptr, 1, 16);
    // All 16 cells are in use, so one more token finds no slot.
    EXPECT_FALSE(vadavur_kv_cache_find_slot(cache, batch));

    // Dropping from position 5 frees 5..15 and moves the head there.
    vadavur_kv_cache_drop_from(cache, 5);
    EXPECT_EQ(cache.head, 5u);
    EXPECT_EQ(cache.cells[4].pos, 4);
    EXPECT_EQ(cache.cells[5].pos, -1);
    EXPECT_EQ(vadavur_kv_cache_cell_max(cache), 5u);

    // A cell shared with sequence 1 keeps its position when 0 leaves it.
    cache.cells[3].seq_id.insert(1);
    vadavur_kv_cache_drop_from(cache, 0);
    EXPECT_EQ(cache.cells[3].pos, 3);
    EXPECT_EQ(cache.cells[2].pos, -1);
    EXPECT_EQ(cache.head, 0u);
    // Dropping sequence 1 frees cell 3, its last holder.
    vadavur_kv_cache_drop_seq(cache, 1);
    EXPECT_EQ(cache.cells[3].pos, -1);

    // Too many tokens for the cache.
    SpeechLogCapture log;
    // n_tokens is set past the 16 cells directly, so the size check runs before any search.
    batch.n_tokens = 17;
    EXPECT_FALSE(vadavur_kv_cache_find_slot(cache, batch));
    EXPECT_TRUE(log.has("vadavur_kv_cache_find_slot: n_tokens=17 > n_ctx=16\n"));

    vadavur_batch_release(batch);
    vadavur_kv_cache_release(cache);
}

TEST(SpeechState, HalfBuiltStateIsReleased) {
    tesk_test::TestBackend backend("half");
    vadavur_state *state = new vadavur_state;
    ASSERT_TRUE(vadavur_kv_cache_init(state->kv_self, backend.get(), TESK_TYPE_F16, 8, 1, 256));
    // Exactly one buffer free shows that destroy releases the one cache a partly built state
    // holds.
    const int frees = backend.buffer_type.n_frees;
    vadavur_state_destroy(state);
    EXPECT_EQ(backend.buffer_type.n_frees, frees + 1);
}

// ---- spectrogram entry points ----

TEST(SpeechState, ZeroSamplesGiveSilenceNotThePreviousSpectrogram) {
    SpeechModelOptions opts;
    GraphBench b(opts, true);
    ASSERT_NE(b.ctx, nullptr);

    std::vector<float> noise(16000);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (float &x : noise) x = u(rng);
    // One second of noise (16000 samples) on 2 threads gives 99 frames.
    ASSERT_EQ(vadavur_samples_to_mel_with_state(b.ctx, b.state, noise.data(), (int)noise.size(), 2), 0);
    EXPECT_EQ(vadavur_mel_frames_from_state(b.state), 99);
    EXPECT_NE(b.state->mel.data[0], -1.5f);

    // Zero samples give a full 3000-frame window of -1.5 over 80 bands, while n_len_org records
    // the real length, 0.
    ASSERT_EQ(vadavur_samples_to_mel_with_state(b.ctx, b.state, nullptr, 0, 2), 0);
    EXPECT_EQ(b.state->mel.n_len, 3000);
    EXPECT_EQ(b.state->mel.n_len_org, 0);
    EXPECT_EQ(b.state->mel.data.size(), (size_t)80 * 3000);
    for (float v : b.state->mel.data) ASSERT_EQ(v, -1.5f);
}

TEST(SpeechState, SetMelChecksTheBandCount) {
    SpeechModelOptions opts;
    GraphBench b(opts, true);
    ASSERT_NE(b.ctx, nullptr);

    // 10 frames of 80 bands, all 0.25.
    std::vector<float> data(80 * 10, 0.25f);
    ASSERT_EQ(vadavur_set_mel_with_state(b.ctx, b.state, data.data(), 10, 80), 0);
    EXPECT_EQ(b.state->mel.n_len, 10);
    EXPECT_EQ(b.state->mel.n_len_org, 10);

    SpeechLogCapture log;
    std::vector<float> other(128 * 4, 1.0f);
    // 128 bands are rejected, and the earlier spectrogram stays in place (checked next).
    EXPECT_EQ(vadavur_set_mel_with_state(b.ctx, b.state, other.data(), 4, 128), -1);
    EXPECT_TRUE(log.has("vadavur_set_mel_with_state: invalid number of mel bands: 128 (expected 80)\n"));
    EXPECT_EQ(b.state->mel.n_len, 10);
    EXPECT_EQ(b.state->mel.data[0], 0.25f);
}

// ---- graph shapes ----

TEST(SpeechGraphs, StemAndEncoderFollowTheAudioContext) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        SpeechModelOptions opts;
        GraphBench b(opts, flash);
        ASSERT_NE(b.ctx, nullptr);

        // 64 is the model's audio context; an exp_n_audio_ctx of 0 keeps it, and 40 shortens it.
        for (int n_ctx : {64, 40}) {
            SCOPED_TRACE(n_ctx);
            b.state->exp_n_audio_ctx = n_ctx == 64 ? 0 : n_ctx;

            tesk_cgraph *conv = vadavur_graph_conv(*b.ctx, *b.state);
            tesk_tensor *mel = tesk_graph_get_tensor(conv, "mel");
            ASSERT_NE(mel, nullptr);
            // The stem takes two mel frames per audio position, so 2 × n_ctx frames in 80 bands.
            EXPECT_EQ(mel->ne[0], 2 * n_ctx);
            EXPECT_EQ(mel->ne[1], 80);
            EXPECT_TRUE(mel->flags & TESK_TENSOR_FLAG_INPUT);
            ASSERT_EQ(tesk_graph_node(conv, -1), b.state->embd_conv);
            EXPECT_EQ(b.state->embd_conv->ne[0], n_ctx);
            // 64 is the model width; the stem output is position-first, and the encoder output
            // below is width-first.
            EXPECT_EQ(b.state->embd_conv->ne[1], 64);
            EXPECT_STREQ(b.state->embd_conv->name, "embd_conv");

            tesk_cgraph *enc = vadavur_graph_encoder(*b.ctx, *b.state);
            EXPECT_EQ(tesk_graph_node(enc, -1), b.state->embd_enc);
            EXPECT_EQ(b.state->embd_enc->ne[0], 64);
            EXPECT_EQ(b.state->embd_enc->ne[1], n_ctx);

            // Attention reads only the n_ctx keys that hold data.
            const std::vector<tesk_tensor *> fa = nodes_of(enc, TESK_OP_FLASH_ATTN_EXT);
            // Two encoder layers give two attention nodes, either fused or as separate softmax.
            EXPECT_EQ(fa.size(), flash ? 2u : 0u);
            for (tesk_tensor *n : fa) {
                EXPECT_EQ(n->src[1]->ne[1], n_ctx);
                EXPECT_EQ(n->src[2]->ne[1], n_ctx);
                // Encoder attention has no mask.
                EXPECT_EQ(n->src[3], nullptr);
            }
            EXPECT_EQ(nodes_of(enc, TESK_OP_SOFT_MAX).size(), flash ? 0u : 2u);

            tesk_cgraph *cross = vadavur_graph_cross(*b.ctx, *b.state);
            EXPECT_EQ(nodes_of(cross, TESK_OP_CPY).size(), 4u);  // keys and values of two layers
        }
    }
}

TEST(SpeechGraphs, DecoderInputsOutputsAndAttentionSpans) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        SpeechModelOptions opts;
        GraphBench b(opts, flash);
        ASSERT_NE(b.ctx, nullptr);

        // 7 cells in use with the head at 4; the decoder graph is built for 3 tokens.
        b.state->kv_self.n = 7;
        b.state->kv_self.head = 4;
        tesk_cgraph *gf = vadavur_graph_decoder(*b.ctx, *b.state, 3, false, false);

        tesk_tensor *embd = tesk_graph_get_tensor(gf, "embd");
        tesk_tensor *position = tesk_graph_get_tensor(gf, "position");
        tesk_tensor *mask = tesk_graph_get_tensor(gf, "KQ_mask");
        ASSERT_TRUE(embd && position && mask);
        EXPECT_EQ(embd->type, TESK_TYPE_I32);
        EXPECT_EQ(embd->ne[0], 3);
        EXPECT_EQ(position->ne[0], 3);
        // The mask spans the 7 used cells for each of the 3 tokens.
        EXPECT_EQ(mask->ne[0], 7);
        EXPECT_EQ(mask->ne[1], 3);

        tesk_tensor *logits = tesk_graph_node(gf, -1);
        EXPECT_EQ(logits->op, TESK_OP_MUL_MAT);
        // The last node is the logits: 51864 vocabulary entries per token.
        EXPECT_EQ(logits->ne[0], 51864);
        EXPECT_EQ(logits->ne[1], 3);

        const std::vector<tesk_tensor *> fa = nodes_of(gf, TESK_OP_FLASH_ATTN_EXT);
        if (flash) {
            // Per layer: self-attention over the 7 cells in use, then
            // cross-attention over the 64 audio positions, not the padding.
            ASSERT_EQ(fa.size(), 4u);
            EXPECT_EQ(fa[0]->src[1]->ne[1], 7);
            // Self-attention is masked; cross-attention over the audio is not.
            EXPECT_NE(fa[0]->src[3], nullptr);
            EXPECT_EQ(fa[1]->src[1]->ne[1], 64);
            EXPECT_EQ(fa[1]->src[3], nullptr);
        } else {
            EXPECT_TRUE(fa.empty());
            const std::vector<tesk_tensor *> sm = nodes_of(gf, TESK_OP_SOFT_MAX);
            ASSERT_EQ(sm.size(), 4u);
            EXPECT_EQ(sm[0]->ne[0], 7);
            EXPECT_EQ(sm[1]->ne[0], 64);
        }

        // The worst case spans the whole self cache.
        tesk_cgraph *worst = vadavur_graph_decoder(*b.ctx, *b.state, 32, false, true);
        EXPECT_EQ(tesk_graph_get_tensor(worst, "KQ_mask")->ne[0], 256);
    }
}

TEST(SpeechGraphs, DecoderRefusesTokensAndPositionsOutsideItsTables) {
    SpeechModelOptions opts;
    GraphBench b(opts, true);
    ASSERT_NE(b.ctx, nullptr);

    struct {
        int32_t token;
        int n_past;
        const char *line;
    } cases[] = {
        {51864, 0, "vadavur_run_decoder: token 51864 at batch index 1 is out of range (n_vocab = 51864)\n"},
        {-1, 0, "vadavur_run_decoder: token -1 at batch index 1 is out of range (n_vocab = 51864)\n"},
        {5, 31, "vadavur_run_decoder: position 32 at batch index 1 is out of range (n_text_ctx = 32)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The bad token or position is always at batch index 1; n_past 31 puts that second token
        // at position 32, past the 32-entry table.
        const int32_t tokens[2] = {1, c.token};
        SpeechLogCapture log;
        // A return of 1 means the decode failed.
        EXPECT_EQ(vadavur_decode_with_state(b.ctx, b.state, tokens, 2, c.n_past, 1), 1);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("vadavur_decode_with_state: failed to eval\n"));
    }
    // Nothing was placed in the cache.
    for (const vadavur_kv_cell &cell : b.state->kv_self.cells) ASSERT_EQ(cell.pos, -1);

    SpeechLogCapture log;
    // 33 tokens exceed the 1-to-32 range and are refused before any batch is filled.
    EXPECT_EQ(vadavur_decode_with_state(b.ctx, b.state, nullptr, 33, 0, 1), 1);
    EXPECT_TRUE(log.has("vadavur_decode_with_state: invalid number of tokens: 33 (expected 1 to 32)\n"));
}

// ---- evaluation (needs a CPU backend) ----

namespace {

bool have_cpu_backend() {
    return tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) != nullptr;
}

struct Engine {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;

    Engine(const std::vector<uint8_t> &file, bool flash) : bytes(file) {
        // The full init also makes the state, so a null ctx means either step failed.
        ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), params_with(flash));
    }
    ~Engine() { vadavur_context_destroy(ctx); }

    vadavur_state &state() { return *ctx->state; }

    bool encode(const std::vector<float> &mel, int n_len) {
        // Sets 80-band mel frames, then encodes from frame 0 on 4 threads.
        return vadavur_set_mel(ctx, mel.data(), n_len, 80) == 0 && vadavur_encode(ctx, 0, 4) == 0;
    }
    // Logits are kept per batch token, so this slices the row of the last one: from (n_tokens − 1)
    // × n_vocab to n_tokens × n_vocab.
    std::vector<float> last_logits() {
        const int n_vocab = vadavur_vocab_size(ctx);
        const int n_tokens = state().batch.n_tokens;
        return std::vector<float>(state().logits.begin() + (size_t)(n_tokens - 1) * n_vocab,
                                  state().logits.begin() + (size_t)n_tokens * n_vocab);
    }
};

std::vector<float> random_mel(int n_len, uint32_t seed) {
    std::vector<float> mel((size_t)80 * n_len);
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float &x : mel) x = n(rng);
    return mel;
}

// Keys (or values) of text layer il, position-major, from either layout.
std::vector<float> cross_layer(const vadavur_kv_cache &cache, const tesk_tensor *t, bool flash, bool values,
                               int il, int n_state, int n_ctx) {
    const std::vector<float> all = tensor_values(t);
    // In the fused layout each layer takes a padded stretch (a multiple of 256); in the plain
    // layout keys are position-major per layer and values are width-major, with position varying
    // fastest.
    const int n_ctx_pad = (n_ctx + 255) / 256 * 256;
    (void)cache;
    std::vector<float> out((size_t)n_state * n_ctx);
    for (int p = 0; p < n_ctx; p++) {
        for (int e = 0; e < n_state; e++) {
            size_t at;
            if (flash) {
                at = (size_t)n_state * ((size_t)il * n_ctx_pad + p) + e;
            } else if (!values) {
                at = (size_t)n_state * ((size_t)il * n_ctx + p) + e;
            } else {
                at = (size_t)il * n_ctx * n_state + (size_t)e * n_ctx + p;
            }
            out[(size_t)p * n_state + e] = all[at];
        }
    }
    return out;
}

}  // namespace

TEST(SpeechEval, StateSetUpReservesEveryGraph) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    SpeechLogCapture log;
    Engine e(tesk_test::speech_model_file(opts), true);
    ASSERT_NE(e.ctx, nullptr) << log.all();
    // Text 32 and audio 64 both pad up to 256 cells.
    EXPECT_EQ(e.state().kv_self.size, 256u);
    EXPECT_EQ(e.state().kv_cross.size, 256u);
    EXPECT_EQ(e.state().kv_pad.size, 256u);
    EXPECT_EQ(e.state().kv_self_n_decoders, 1);
    for (const char *what : {"conv)   = ", "encode) = ", "cross)  = ", "decode) = "}) {
        EXPECT_TRUE(log.contains(std::string("vadavur_init_state: compute buffer (") + what)) << what;
    }
    EXPECT_TRUE(log.contains("vadavur_init_state: kv self size  = "));
}

// The CPU work buffer is grown and written when the state is made: the
// first windows, on one thread or on every thread the state sized it for,
// find it large enough (an empty graph asks for nothing, so reserving with
// it only reads the size), and a second state computes the same window.
TEST(SpeechEval, FirstWindowFindsTheWorkBufferReady) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    Engine e(file, true);
    ASSERT_NE(e.ctx, nullptr);
    // The CPU backend is the last one in the list.
    tesk_backend_t cpu = e.state().backends.back();
    tesk_context *gctx = tesk_context_create({tesk_graph_overhead(), nullptr, true});
    tesk_cgraph *empty = tesk_new_graph(gctx);
    // An empty graph needs no work memory, so this only reports the size already reserved.
    const size_t made = vadavur_cpu_reserve_work(cpu, empty, 1);
    EXPECT_GT(made, 0u);

    const std::vector<float> mel = random_mel(300, 5);
    std::vector<float> first;
    for (int n_threads : {1, vadavur_work_threads()}) {
        SCOPED_TRACE(n_threads);
        ASSERT_EQ(vadavur_set_mel(e.ctx, mel.data(), 300, 80), 0);
        ASSERT_EQ(vadavur_encode(e.ctx, 0, n_threads), 0);
        // The size is unchanged after encoding on either thread count, so the buffer did not have
        // to grow.
        EXPECT_EQ(vadavur_cpu_reserve_work(cpu, empty, 1), made);
        if (first.empty()) first = tensor_values(e.state().embd_enc);
    }
    tesk_context_free(gctx);

    Engine again(file, true);
    ASSERT_EQ(vadavur_set_mel(again.ctx, mel.data(), 300, 80), 0);
    ASSERT_EQ(vadavur_encode(again.ctx, 0, 1), 0);
    // A separate state gives bit-identical encoder output for the same window.
    EXPECT_EQ(tensor_values(again.state().embd_enc), first);
}

TEST(SpeechEval, FlashAndPlainEncoderAgree) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    Engine flash(file, true), plain(file, false);
    ASSERT_TRUE(flash.ctx && plain.ctx);

    // The model's context, then a shorter one: both attend over exactly the
    // positions the encoder wrote, never the cache's padding.
    for (int n_ctx : {64, 40}) {
        SCOPED_TRACE(n_ctx);
        // Both engines switch context together; 0 keeps the model's 64.
        flash.state().exp_n_audio_ctx = plain.state().exp_n_audio_ctx = n_ctx == 64 ? 0 : n_ctx;

        const std::vector<float> mel = random_mel(100, 7);  // shorter than the window: zero-filled
        ASSERT_TRUE(flash.encode(mel, 100));
        ASSERT_TRUE(plain.encode(mel, 100));

        const std::vector<float> out_flash = tensor_values(flash.state().embd_enc);
        const std::vector<float> out_plain = tensor_values(plain.state().embd_enc);
        // Width 64 × n_ctx positions.
        ASSERT_EQ(out_flash.size(), (size_t)64 * n_ctx);
        // A relative error under 1% counts as agreement.
        EXPECT_LT(rel_error(out_plain, out_flash), 1e-2);

        for (int il = 0; il < 2; il++) {
            for (bool values : {false, true}) {
                const vadavur_kv_cache &cf = flash.state().kv_cross;
                const vadavur_kv_cache &cp = plain.state().kv_cross;
                // Each layer's keys and values are read in position-major order from both layouts
                // before comparing.
                const std::vector<float> f =
                    cross_layer(cf, values ? cf.v : cf.k, true, values, il, 64, n_ctx);
                const std::vector<float> p =
                    cross_layer(cp, values ? cp.v : cp.k, false, values, il, 64, n_ctx);
                EXPECT_LT(rel_error(p, f), 1e-2) << "layer " << il << (values ? " values" : " keys");
            }
        }
    }
}

TEST(SpeechEval, WindowPastTheEndIsSilentAndAbortStopsTheRun) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    Engine e(tesk_test::speech_model_file(opts), true);
    ASSERT_NE(e.ctx, nullptr);

    const std::vector<float> mel = random_mel(100, 5);
    ASSERT_EQ(vadavur_set_mel(e.ctx, mel.data(), 100, 80), 0);

    // A window reaching past the end is zero-filled from there.
    ASSERT_EQ(vadavur_encode(e.ctx, 90, 2), 0);
    EXPECT_EQ(e.state().inp_mel[0], mel[90]);
    EXPECT_EQ(e.state().inp_mel[9], mel[99]);
    EXPECT_EQ(e.state().inp_mel[10], 0.0f);
    // The input window is 128 frames per band (2 × 64), while the stored mel has 100 per band, so
    // band 1 frame 3 is input 128 + 3 and mel 100 + 93.
    EXPECT_EQ(e.state().inp_mel[128 + 3], mel[100 + 93]);

    // A window starting at or past the end is all zeros.
    ASSERT_EQ(vadavur_encode(e.ctx, 100, 2), 0);
    for (float v : e.state().inp_mel) ASSERT_EQ(v, 0.0f);
    // n_encode counts encoder runs: two so far.
    EXPECT_EQ(e.state().n_encode, 2);

    // An abort request fails the run after its graphs were computed.
    const auto abort_now = [](void *) { return true; };
    EXPECT_FALSE(vadavur_run_encoder(*e.ctx, e.state(), 0, 2, abort_now, nullptr));
    // The count still rises, since the graphs ran before the abort was seen.
    EXPECT_EQ(e.state().n_encode, 3);
}

TEST(SpeechEval, FlashAndPlainDecoderAgree) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    Engine flash(file, true), plain(file, false);
    ASSERT_TRUE(flash.ctx && plain.ctx);

    const std::vector<float> mel = random_mel(128, 9);
    ASSERT_TRUE(flash.encode(mel, 128));
    ASSERT_TRUE(plain.encode(mel, 128));

    const int32_t tokens[4] = {50257, 300, 1000, 42};
    ASSERT_EQ(vadavur_decode(flash.ctx, tokens, 4, 0, 4), 0);
    ASSERT_EQ(vadavur_decode(plain.ctx, tokens, 4, 0, 4), 0);
    EXPECT_LT(rel_error(plain.last_logits(), flash.last_logits()), 1e-2);

    // One more step on top of the cache.
    const int32_t next = 77;
    // The next token goes at position 4, after the four cached ones.
    ASSERT_EQ(vadavur_decode(flash.ctx, &next, 1, 4, 4), 0);
    ASSERT_EQ(vadavur_decode(plain.ctx, &next, 1, 4, 4), 0);
    EXPECT_LT(rel_error(plain.last_logits(), flash.last_logits()), 1e-2);
}

TEST(SpeechEval, BatchEqualsTokensOneByOne) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    for (bool flash_attn : {true, false}) {
        SCOPED_TRACE(flash_attn);
        Engine batched(file, flash_attn), single(file, flash_attn);
        ASSERT_TRUE(batched.ctx && single.ctx);
        const std::vector<float> mel = random_mel(128, 11);
        ASSERT_TRUE(batched.encode(mel, 128));
        ASSERT_TRUE(single.encode(mel, 128));

        const int32_t tokens[5] = {50257, 5, 600, 7000, 123};
        ASSERT_EQ(vadavur_decode(batched.ctx, tokens, 5, 0, 4), 0);
        const std::vector<float> all = batched.last_logits();

        // Each token is decoded alone at its own position, building the same cache step by step.
        for (int i = 0; i < 5; i++) ASSERT_EQ(vadavur_decode(single.ctx, &tokens[i], 1, i, 4), 0);
        EXPECT_LT(rel_error(all, single.last_logits()), 1e-3);

        // Rewinding to position 2 and replaying gives the same logits again.
        ASSERT_EQ(vadavur_decode(single.ctx, &tokens[2], 3, 2, 4), 0);
        EXPECT_LT(rel_error(all, single.last_logits()), 1e-3);
    }
}

TEST(SpeechEval, SequencesInTheCacheDoNotSeeEachOther) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    const std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    for (bool flash_attn : {true, false}) {
        SCOPED_TRACE(flash_attn);
        Engine shared(file, flash_attn), alone(file, flash_attn);
        ASSERT_TRUE(shared.ctx && alone.ctx);
        const std::vector<float> mel = random_mel(128, 13);
        ASSERT_TRUE(shared.encode(mel, 128));
        ASSERT_TRUE(alone.encode(mel, 128));

        // Sequence 0 takes cells first; sequence 1 follows in the same cache.
        const int32_t a[3] = {50257, 900, 901};
        ASSERT_EQ(vadavur_decode(shared.ctx, a, 3, 0, 4), 0);

        vadavur_batch &batch = shared.state().batch;
        const int32_t b[2] = {50257, 4000};
        vadavur_batch_fill(batch, b, 2, 0);
        // The second batch is relabelled as sequence 1 at positions 0 and 1; the cache then holds
        // 5 cells.
        for (int i = 0; i < 2; i++) batch.seq_id[i][0] = 1;
        ASSERT_TRUE(vadavur_run_decoder(*shared.ctx, shared.state(), batch, 4, false, nullptr, nullptr));
        EXPECT_EQ(shared.state().kv_self.n, 5u);

        ASSERT_EQ(vadavur_decode(alone.ctx, b, 2, 0, 4), 0);
        // Sequence 1's logits must match an engine that never saw sequence 0, within 1e-4.
        EXPECT_LT(rel_error(alone.last_logits(), shared.last_logits()), 1e-4);
    }
}

TEST(SpeechEval, AlignmentHeadsKeepTheirCrossAttention) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    SpeechModelOptions opts;
    std::vector<uint8_t> file = tesk_test::speech_model_file(opts);
    vadavur_context_params params = params_with(false);
    params.dtw_token_timestamps = true;
    params.dtw_aheads_preset = VADAVUR_AHEADS_N_TOP_MOST;
    params.dtw_n_top = 1;  // every head of the last text layer
    vadavur_context *ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
    ASSERT_NE(ctx, nullptr);
    vadavur_state &st = *ctx->state;

    const std::vector<float> mel = random_mel(128, 17);
    ASSERT_EQ(vadavur_set_mel(ctx, mel.data(), 128, 80), 0);
    ASSERT_EQ(vadavur_encode(ctx, 0, 2), 0);

    const int32_t tokens[3] = {50257, 10, 20};
    vadavur_batch_fill(st.batch, tokens, 3, 0);
    ASSERT_TRUE(vadavur_run_decoder(*ctx, st, st.batch, 2, true, nullptr, nullptr));
    ASSERT_NE(st.aheads_cross_QKs, nullptr);
    // The stored weights have shape tokens × audio positions × heads.
    EXPECT_EQ(st.aheads_cross_QKs->ne[0], 3);   // tokens
    EXPECT_EQ(st.aheads_cross_QKs->ne[1], 64);  // audio positions
    EXPECT_EQ(st.aheads_cross_QKs->ne[2], 4);   // heads

    // Each head's weights of one token over the audio positions sum to one.
    const std::vector<float> qks = tensor_values(st.aheads_cross_QKs);
    for (int h = 0; h < 4; h++) {
        for (int t = 0; t < 3; t++) {
            double sum = 0.0;
            // Tokens vary fastest, then audio positions, then heads.
            for (int a = 0; a < 64; a++) sum += qks[(size_t)h * 64 * 3 + (size_t)a * 3 + t];
            EXPECT_NEAR(sum, 1.0, 1e-4) << "head " << h << " token " << t;
        }
    }
    vadavur_context_destroy(ctx);
}

// A model stored with block-quantized weights computes through the quantized
// dot products; its logits stay near those of the same weights in F32.
TEST(SpeechEval, QuantizedWeightsTrackTheFloatModel) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    struct Case {
        int32_t ftype;
        int32_t width;
        double bound;
        // Fields are the file type code, the model width, the largest allowed relative error, and
        // the reduced shape for the slow quantizers.
        bool small;  // one layer each side and 1024 distinct embedding rows, for the slow quantizers
    };
    // K-quant and lattice blocks span 256 values, so those models get rows
    // that wide. Bounds follow the bits per weight (random weights through
    // four layers: about 0.03 at 8 bits, 0.13 at 5, 0.27 at 4; through two,
    // about 0.37 at 3 bits and 0.65 at 2); a wrong kernel lands near 1 or
    // beyond. The lattice types meet the bound of the K-quant of their width.
    const Case cases[] = {
        {7, 64, 0.06, false},
        {8, 64, 0.2, false},
        {9, 64, 0.2, false},
        {2, 64, 0.4, false},
        {3, 64, 0.4, false},
        {12, 256, 0.3, false},
        {14, 256, 0.1, false},
        // 3 bits (q3_K, iq3_s), then 2 bits (q2_K, iq2_xs).
        {11, 256, 0.5, true},
        {20, 256, 0.5, true},
        {10, 256, 0.85, true},
        {16, 256, 0.85, true},
    };
    const std::vector<float> mel = random_mel(128, 5);
    const int32_t tokens[4] = {50257, 300, 1000, 42};
    // The F32 model's logits, computed once per shape (width, small) and
    // kept: cases of one shape share the same weights before quantizing.
    std::map<std::pair<int32_t, bool>, std::vector<float>> ref_logits;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ftype " << c.ftype);
        SpeechModelOptions opts;
        opts.n_audio_state = opts.n_text_state = c.width;
        if (c.small) {
            opts.n_audio_layer = opts.n_text_layer = 1;
            opts.n_embedding_rows = 1024;
        }
        // The reference is computed only when this (width, small) pair is first seen.
        std::vector<float> &a = ref_logits[{c.width, c.small}];
        if (a.empty()) {
            // ftype 0 builds the reference model that the existing comment calls F32.
            opts.ftype = 0;
            Engine ref(tesk_test::speech_model_file(opts), true);
            ASSERT_TRUE(ref.ctx);
            ASSERT_TRUE(ref.encode(mel, 128));
            ASSERT_EQ(vadavur_decode(ref.ctx, tokens, 4, 0, 4), 0);
            a = ref.last_logits();
        }
        opts.ftype = c.ftype;
        Engine quant(tesk_test::speech_model_file(opts), true);
        ASSERT_TRUE(quant.ctx);
        ASSERT_TRUE(quant.encode(mel, 128));
        ASSERT_EQ(vadavur_decode(quant.ctx, tokens, 4, 0, 4), 0);
        const std::vector<float> b = quant.last_logits();
        // Any non-finite logit fails before the error bound is checked.
        for (float v : b) ASSERT_TRUE(std::isfinite(v));
        EXPECT_LT(rel_error(a, b), c.bound);
    }
}
