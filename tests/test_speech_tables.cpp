// Constant tables of the speech engine and the language lookups built on
// them: sizes, fixed ids, window values against their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "vadavur-log.h"
#include "vadavur-tables.h"
#include "vadavur.h"

namespace {

// Collects every message the speech engine logs, with its level, while the object lives. The
// constructor installs the callback with this object as user data, and the destructor removes it
// by passing nulls. So a capture must be declared before the calls whose messages it should hold,
// and it must not outlive the scope it sits in.
struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;

    static void callback(tesk_log_level level, const char *text, void *user_data) {
        // The message text is copied into a std::string, so each line stays valid after the
        // callback returns. The level is stored as an int, which the test compares against
        // TESK_LOG_LEVEL_ERROR.
        static_cast<LogCapture *>(user_data)->lines.emplace_back((int)level, text);
    }
    LogCapture() { vadavur_set_log_callback(callback, this); }
    ~LogCapture() { vadavur_set_log_callback(nullptr, nullptr); }
};

// The table maps each language code to a pair of id and full name. The test requires 100 distinct
// ids with smallest 0 and largest 99, which forces the ids to be exactly 0 to 99 with no gap. It
// also requires 100 distinct names, and vadavur_lang_max_id must report the largest id.
TEST(SpeechTables, LanguageTableHasHundredDistinctIds) {
    ASSERT_EQ(vadavur_lang_table.size(), 100u);
    std::set<int32_t> ids;
    std::set<std::string> names;
    for (const auto &kv : vadavur_lang_table) {
        ids.insert(kv.second.first);
        names.insert(kv.second.second);
    }
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 99);
    EXPECT_EQ(names.size(), 100u);
    EXPECT_EQ(vadavur_lang_max_id(), 99);
}

struct LangRow {
    int id;
    const char *code;
    const char *name;
};

// Sample rows spread over the whole id range, including both three-letter codes and a name with a
// space. Each row is checked from code to id, from name to id, and from id back to code and name.
const LangRow kLangRows[] = {
    {0, "en", "english"},   {1, "zh", "chinese"},         {2, "de", "german"},      {29, "no", "norwegian"},
    {50, "br", "breton"},   {80, "ht", "haitian creole"}, {83, "nn", "nynorsk"},    {93, "haw", "hawaiian"},
    {97, "jw", "javanese"}, {98, "su", "sundanese"},      {99, "yue", "cantonese"},
};

TEST(SpeechTables, LanguageLookupsBothWays) {
    for (const LangRow &row : kLangRows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(vadavur_lang_id(row.code), row.id);
        EXPECT_EQ(vadavur_lang_id(row.name), row.id);
        ASSERT_NE(vadavur_lang_str(row.id), nullptr);
        EXPECT_STREQ(vadavur_lang_str(row.id), row.code);
        ASSERT_NE(vadavur_lang_str_full(row.id), nullptr);
        EXPECT_STREQ(vadavur_lang_str_full(row.id), row.name);
    }
    // Every entry maps back to itself.
    for (const auto &kv : vadavur_lang_table) {
        // Each code and each full name must look up the same id, and that id must map back to the
        // same code, so no two codes can share an id.
        EXPECT_EQ(vadavur_lang_id(kv.first.c_str()), kv.second.first);
        EXPECT_EQ(vadavur_lang_id(kv.second.second.c_str()), kv.second.first);
        EXPECT_EQ(kv.first, vadavur_lang_str(kv.second.first));
    }
    // Only "haw" and "yue" have three letters.
    for (const auto &kv : vadavur_lang_table) {
        if (kv.first != "haw" && kv.first != "yue") {
            EXPECT_EQ(kv.first.size(), 2u) << kv.first;
        }
    }
}

// Lookups are case-sensitive: "EN" and "English" fail even though "en" and "english" exist, and
// the empty string fails too. Each of the six failing calls is expected to log exactly one error
// line, in call order. So lines[0] belongs to "EN", and lines[3] to lines[5] belong to the id
// lookups of 100, -1 and 100.
TEST(SpeechTables, UnknownLanguagesAreReportedOnce) {
    LogCapture log;
    EXPECT_EQ(vadavur_lang_id("EN"), -1);
    EXPECT_EQ(vadavur_lang_id(""), -1);
    EXPECT_EQ(vadavur_lang_id("English"), -1);
    EXPECT_EQ(vadavur_lang_str(100), nullptr);
    EXPECT_EQ(vadavur_lang_str(-1), nullptr);
    EXPECT_EQ(vadavur_lang_str_full(100), nullptr);
    ASSERT_EQ(log.lines.size(), 6u);
    for (const auto &line : log.lines) EXPECT_EQ(line.first, TESK_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.lines[0].second, "vadavur_lang_id: unknown language 'EN'\n");
    EXPECT_EQ(log.lines[3].second, "vadavur_lang_str: unknown language id 100\n");
    EXPECT_EQ(log.lines[4].second, "vadavur_lang_str: unknown language id -1\n");
    EXPECT_EQ(log.lines[5].second, "vadavur_lang_str_full: unknown language id 100\n");
}

TEST(SpeechTables, ModelTypeNames) {
    const char *expected[] = {"unknown", "tiny", "base", "small", "medium", "large"};
    ASSERT_EQ(vadavur_model_type_names.size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(vadavur_model_type_names.at(i), expected[i]);
    // Index 6 lies one past the six names, so at() throws rather than reading beyond the end.
    EXPECT_THROW(vadavur_model_type_names.at(6), std::out_of_range);
}

// Presets are keyed 3 to 14, and expected_counts is indexed by the preset minus 3. For example,
// preset 12 reads expected_counts[9], which is 23. The none, top-most and custom choices have no
// preset entry.
TEST(SpeechTables, AlignmentHeadPresets) {
    const size_t expected_counts[] = {8, 6, 5, 8, 19, 10, 18, 6, 9, 23, 10, 6};
    ASSERT_EQ(vadavur_aheads_presets.size(), 12u);
    EXPECT_EQ(vadavur_aheads_presets.count(VADAVUR_AHEADS_NONE), 0u);
    EXPECT_EQ(vadavur_aheads_presets.count(VADAVUR_AHEADS_N_TOP_MOST), 0u);
    EXPECT_EQ(vadavur_aheads_presets.count(VADAVUR_AHEADS_CUSTOM), 0u);
    size_t most = 0;
    int most_preset = 0;
    for (int preset = 3; preset <= 14; preset++) {
        const vadavur_aheads &a = vadavur_aheads_presets.at(preset);
        EXPECT_EQ(a.n_heads, expected_counts[preset - 3]) << preset;
        ASSERT_NE(a.heads, nullptr);
        // Heads are listed by text layer, then head.
        for (size_t i = 1; i < a.n_heads; i++) {
            // The order must be strictly increasing in (text layer, head), so a preset that listed
            // the same head twice would also fail here.
            const bool ordered = a.heads[i - 1].n_text_layer < a.heads[i].n_text_layer ||
                                 (a.heads[i - 1].n_text_layer == a.heads[i].n_text_layer &&
                                  a.heads[i - 1].n_head < a.heads[i].n_head);
            EXPECT_TRUE(ordered) << "preset " << preset << " head " << i;
        }
        // The strict comparison keeps the first preset with the largest count. The only count of
        // 23 sits at index 9, which is preset 12.
        if (a.n_heads > most) {
            most = a.n_heads;
            most_preset = preset;
        }
    }
    EXPECT_EQ(most_preset, 12);
    const vadavur_aheads &p14 = vadavur_aheads_presets.at(14);
    for (size_t i = 0; i < p14.n_heads; i++) {
        EXPECT_TRUE(p14.heads[i].n_text_layer == 2 || p14.heads[i].n_text_layer == 3);
    }
    EXPECT_EQ(vadavur_aheads_presets.at(3).heads[0].n_text_layer, 1);
    // Index 22 is the last of preset 12's 23 heads, so this pins the deepest head of that preset.
    EXPECT_EQ(vadavur_aheads_presets.at(12).heads[22].n_text_layer, 27);
    EXPECT_EQ(vadavur_aheads_presets.at(12).heads[22].n_head, 15);
}

TEST(SpeechTables, TensorNamesAndOperations) {
    ASSERT_EQ(vadavur_tensor_names.size(), 3u);
    const auto &enc = vadavur_tensor_names.at(VADAVUR_SYSTEM_ENCODER);
    const auto &dec = vadavur_tensor_names.at(VADAVUR_SYSTEM_DECODER);
    const auto &cross = vadavur_tensor_names.at(VADAVUR_SYSTEM_CROSS);
    EXPECT_EQ(enc.size(), 22u);
    EXPECT_EQ(dec.size(), 19u);
    // The encoder, decoder and cross systems each name their own set of tensor kinds. Together
    // these sets draw on the 25 kinds that have an operation.
    EXPECT_EQ(cross.size(), 9u);
    EXPECT_EQ(vadavur_tensor_ops.size(), 25u);

    // The final-norm weights share a kind; their biases do not.
    EXPECT_STREQ(enc.at(VADAVUR_TENSOR_LN_W), "encoder.ln_post.weight");
    EXPECT_STREQ(dec.at(VADAVUR_TENSOR_LN_W), "decoder.ln.weight");
    EXPECT_STREQ(enc.at(VADAVUR_TENSOR_ENC_LN_POST_B), "encoder.ln_post.bias");
    EXPECT_STREQ(dec.at(VADAVUR_TENSOR_DEC_LN_B), "decoder.ln.bias");
    EXPECT_EQ(enc.count(VADAVUR_TENSOR_DEC_LN_B), 0u);

    // vadavur_format puts the layer number into the name pattern and returns a std::string, so the
    // result is compared with == and not with STREQ.
    EXPECT_EQ(vadavur_format(enc.at(VADAVUR_TENSOR_MLP_0_W), 3), "encoder.blocks.3.mlp.0.weight");
    EXPECT_EQ(vadavur_format(cross.at(VADAVUR_TENSOR_ATTN_OUT_B), 11),
              "decoder.blocks.11.cross_attn.out.bias");
    // The cross system has no MLP kinds, so looking one up throws.
    EXPECT_THROW(cross.at(VADAVUR_TENSOR_MLP_0_W), std::out_of_range);

    // Every named kind has an operation: biases are added, convolution
    // kernels feed IM2COL.
    for (const auto &sys : vadavur_tensor_names) {
        for (const auto &kv : sys.second) {
            const std::string name = kv.second;
            // at() throws for any kind that some system names but that has no operation entry, so
            // this loop also checks that every named kind is covered.
            const tesk_op op = vadavur_tensor_ops.at(kv.first);
            if (name.find(".bias") != std::string::npos) {
                EXPECT_EQ(op, TESK_OP_ADD) << name;
            }
            if (name.find("conv") != std::string::npos && name.find("weight") != std::string::npos) {
                EXPECT_EQ(op, TESK_OP_IM2COL) << name;
            }
        }
    }
    EXPECT_EQ(vadavur_tensor_ops.at(VADAVUR_TENSOR_DEC_TOK_EMBD), TESK_OP_GET_ROWS);
    EXPECT_EQ(vadavur_tensor_ops.at(VADAVUR_TENSOR_ATTN_K_W), TESK_OP_MUL_MAT);
    EXPECT_EQ(vadavur_tensor_ops.at(VADAVUR_TENSOR_MLP_LN_W), TESK_OP_MUL);
    EXPECT_EQ(vadavur_tensor_ops.at(VADAVUR_TENSOR_ENC_POS_EMBD), TESK_OP_ADD);
    // The numeric values of these operations are pinned here, so any change to the operation order
    // shows up in this test.
    EXPECT_EQ((int)TESK_OP_ADD, 2);
    EXPECT_EQ((int)TESK_OP_MUL, 7);
    EXPECT_EQ((int)TESK_OP_MUL_MAT, 29);
    EXPECT_EQ((int)TESK_OP_GET_ROWS, 40);
    EXPECT_EQ((int)TESK_OP_IM2COL, 52);
}

TEST(SpeechTables, VoiceActivityTensors) {
    ASSERT_EQ(vad_tensor_names.size(), 15u);
    ASSERT_EQ(vad_tensor_ops.size(), 15u);
    EXPECT_STREQ(vad_tensor_names.at(0), "_model.stft.forward_basis_buffer");
    EXPECT_STREQ(vad_tensor_names.at(14), "_model.decoder.decoder.2.bias");
    for (const auto &kv : vad_tensor_names) {
        const std::string name = kv.second;
        const tesk_op op = vad_tensor_ops.at(kv.first);
        const bool bias = name.find("bias") != std::string::npos;
        const bool rnn = name.find("rnn.weight") != std::string::npos;
        // A name containing "bias" must map to ADD, and an "rnn.weight" name to MUL_MAT. Every
        // other tensor, the first STFT basis buffer among them, must map to IM2COL.
        EXPECT_EQ(op, bias ? TESK_OP_ADD : rnn ? TESK_OP_MUL_MAT : TESK_OP_IM2COL) << name;
    }
}

TEST(SpeechTables, NonSpeechTokens) {
    ASSERT_EQ(vadavur_non_speech_tokens.size(), 54u);
    EXPECT_EQ(vadavur_non_speech_tokens.front(), "\"");
    EXPECT_EQ(vadavur_non_speech_tokens[14], "\\");
    EXPECT_EQ(vadavur_non_speech_tokens[23], "\xE3\x80\x8C");  // U+300C
    EXPECT_EQ(vadavur_non_speech_tokens[36], "(\"");
    EXPECT_EQ(vadavur_non_speech_tokens[45], "\xE2\x99\xAA\xE2\x99\xAA");  // two U+266A
    EXPECT_EQ(vadavur_non_speech_tokens.back(), "\xE2\x99\xAF");           // U+266F
    const std::set<std::string> unique(vadavur_non_speech_tokens.begin(), vadavur_non_speech_tokens.end());
    // Putting the tokens into a set checks that none of the 54 entries repeats.
    EXPECT_EQ(unique.size(), 54u);
}

TEST(SpeechTables, WindowTablesMatchClosedForm) {
    const double two_pi = 6.283185307179586;
    EXPECT_EQ(vadavur_sin_table[0], 0.0f);
    EXPECT_EQ(vadavur_cos_table[0], 1.0f);
    EXPECT_EQ(vadavur_hann_window[0], 0.0f);
    EXPECT_EQ(vadavur_hann_window[200], 1.0f);
    for (int i : {1, 7, 50, 99, 100, 101, 133, 199, 200, 201, 250, 300, 377, 399}) {
        // Entry i holds the value at angle 2πi/400. At i = 200 the angle is π, so the window
        // 0.5·(1 − cos π) is exactly 1, which the test checks for exact equality above. The
        // indices checked straddle the quarter points 100 and 200.
        const double a = two_pi * i / 400.0;
        EXPECT_NEAR(vadavur_sin_table[i], std::sin(a), 2e-7) << i;
        EXPECT_NEAR(vadavur_cos_table[i], std::cos(a), 2e-7) << i;
        EXPECT_NEAR(vadavur_hann_window[i], 0.5 * (1.0 - std::cos(a)), 2e-7) << i;
    }
    // Periodic window: symmetric about 200 up to the rounding of the angle.
    for (int i = 1; i < 200; i++)
        EXPECT_NEAR(vadavur_hann_window[i], vadavur_hann_window[400 - i], 2e-7) << i;
}

}  // namespace
