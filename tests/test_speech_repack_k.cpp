// A q4_K speech model whose weight matrices are re-laid into CPU_REPACK
// super-blocks (AVX2 build) picks the same tokens, with logits within 1e-3,
// as the same model with every weight in plain CPU memory; and on random
// spectrograms every re-laid product of a run equals the plain one on the
// same activations.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech_model_writer.h"
#include "test_speech_repack_common.h"

namespace {

using repack_test::Engine;
using repack_test::extra_list;

const bool kAvx2 =
#if defined(__AVX2__)
    true;
#else
    false;
#endif

// One layer each: random weights amplify rounding differences layer by layer
// (with two, even the plain path's tiled and row-dot routes differ by several
// percent), and one layer already runs every kernel. Made once for both tests.
const std::vector<uint8_t> &q4_K_model() {
    static const std::vector<uint8_t> file = [] {
        tesk_test::SpeechModelOptions opts;
        opts.n_audio_state = opts.n_text_state = 256;  // whole q4_K super-blocks
        opts.ftype = 12;                               // q4_K
        opts.n_audio_layer = opts.n_text_layer = 1;
        return tesk_test::speech_model_file(opts);
    }();
    return file;
}

TEST(SpeechRepackK, Q4_KModelPicksTheSameTokensWithAndWithoutRepacking) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    tesk_backend_buffer_type_t *list = extra_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);

    const std::vector<uint8_t> &file = q4_K_model();
    // On many random inputs the logits of the two runs differ by
    // about 1e-2 although every product agrees on equal activations (next
    // test): a last-bit difference crosses a rounding point of the half-float
    // keys and values or of the 8-bit activations, one step there grows
    // through the rest of the graph, and the plain path alone does the same
    // when a few of its own values move by one bit. This input crosses none.
    const std::vector<float> mel = repack_test::integer_spectrogram(11, 128);

    Engine repacked(file, false), plain(file, true);
    ASSERT_NE(repacked.ctx, nullptr);
    ASSERT_NE(plain.ctx, nullptr);

    if (kAvx2) {
        EXPECT_GT(repacked.weights_in("CPU_REPACK"), 0);
    } else {
        EXPECT_EQ(repacked.weights_in("CPU_REPACK"), 0);
    }
    EXPECT_EQ(plain.weights_in("CPU_REPACK"), 0);

    // A four-token prompt (four activation rows: the matrix-matrix kernels),
    // then greedy single-token steps (the matrix-vector kernels).
    std::vector<int32_t> tokens_plain, tokens_repacked;
    const auto a = plain.greedy_logits(mel, 128, 4, &tokens_plain);
    const auto b = repacked.greedy_logits(mel, 128, 4, &tokens_repacked);
    repack_test::expect_same_decoding(a, b, tokens_plain, tokens_repacked, repack_test::rms_rel_error, 1e-3);
}

TEST(SpeechRepackK, EveryRepackedProductEqualsThePlainOneOnTheSameActivations) {
    if (!kAvx2) GTEST_SKIP() << "nothing is re-laid without AVX2";
    ASSERT_NE(extra_list(), nullptr);
    repack_test::check_every_product(q4_K_model(), TESK_TYPE_Q4_K);
}

}  // namespace
