// A q4_0 speech model whose weight matrices are re-laid into CPU_REPACK
// groups (AVX2 build) decodes the same tokens, with the same logits, as the
// model with every weight in plain CPU memory; the compat build places no
// weight there.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech_model_writer.h"
#include "test_speech_repack_common.h"

using tesk_test::SpeechModelOptions;

namespace {

using repack_test::Engine;
using repack_test::extra_list;

const std::vector<uint8_t> &q4_0_model() {
    static const std::vector<uint8_t> file = [] {
        SpeechModelOptions opts;
        opts.n_audio_state = opts.n_text_state = 64;
        opts.ftype = 2;  // q4_0
        return tesk_test::speech_model_file(opts);
    }();
    return file;
}

TEST(SpeechRepack, Q4_0ModelDecodesTheSameTokensWithAndWithoutRepacking) {
    if (tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    tesk_backend_buffer_type_t *list = extra_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);

    const std::vector<uint8_t> &file = q4_0_model();
    // An input that crosses no rounding point: on some inputs (2 in 12 of
    // these integer-made ones) a last-bit difference between the two runs'
    // float sums moves an 8-bit activation or a half-float key by one step,
    // and this random-weight model grows that step to about 1e-2 in the
    // logits; on the rest, this one among them, the logits are equal.
    const std::vector<float> mel = repack_test::integer_spectrogram(1, 128);

    Engine repacked(file, false), plain(file, true);
    ASSERT_NE(repacked.ctx, nullptr);
    ASSERT_NE(plain.ctx, nullptr);

#if defined(__AVX2__)
    EXPECT_GT(repacked.weights_in("CPU_REPACK"), 0);
#else
    EXPECT_EQ(repacked.weights_in("CPU_REPACK"), 0);
#endif
    EXPECT_EQ(plain.weights_in("CPU_REPACK"), 0);

    std::vector<int32_t> tokens_plain, tokens_repacked;
    const auto a = plain.greedy_logits(mel, 128, 4, &tokens_plain);
    const auto b = repacked.greedy_logits(mel, 128, 4, &tokens_repacked);
    repack_test::expect_same_decoding(a, b, tokens_plain, tokens_repacked, repack_test::max_rel_error, 1e-3);
}

TEST(SpeechRepack, EveryRepackedProductEqualsThePlainOneOnTheSameActivations) {
#if !defined(__AVX2__)
    GTEST_SKIP() << "nothing is re-laid without AVX2";
#endif
    ASSERT_NE(extra_list(), nullptr);
    repack_test::check_every_product(q4_0_model(), TESK_TYPE_Q4_0);
}

}  // namespace
