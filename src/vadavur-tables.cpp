// Definitions of the speech engine's constant tables. Static initialisation
// builds them in the order of this file; after start-up they are only read.
#include "vadavur-tables.h"

#include <cmath>

namespace {

// Encoder names per kind. LN_W here names the final layer-norm weight, but its bias has its own
// kind, ENC_LN_POST_B, because the decoder reuses LN_W for its final norm weight and pairs it with
// DEC_LN_B. Formats without "%d" name one whole-model tensor, and the block formats take the block
// index.
const std::map<vadavur_tensor_kind, const char *> g_encoder_names = {
    {VADAVUR_TENSOR_ENC_POS_EMBD, "encoder.positional_embedding"},
    {VADAVUR_TENSOR_CONV1_W, "encoder.conv1.weight"},
    {VADAVUR_TENSOR_CONV1_B, "encoder.conv1.bias"},
    {VADAVUR_TENSOR_CONV2_W, "encoder.conv2.weight"},
    {VADAVUR_TENSOR_CONV2_B, "encoder.conv2.bias"},
    {VADAVUR_TENSOR_LN_W, "encoder.ln_post.weight"},
    {VADAVUR_TENSOR_ENC_LN_POST_B, "encoder.ln_post.bias"},
    {VADAVUR_TENSOR_MLP_LN_W, "encoder.blocks.%d.mlp_ln.weight"},
    {VADAVUR_TENSOR_MLP_LN_B, "encoder.blocks.%d.mlp_ln.bias"},
    {VADAVUR_TENSOR_MLP_0_W, "encoder.blocks.%d.mlp.0.weight"},
    {VADAVUR_TENSOR_MLP_0_B, "encoder.blocks.%d.mlp.0.bias"},
    {VADAVUR_TENSOR_MLP_2_W, "encoder.blocks.%d.mlp.2.weight"},
    {VADAVUR_TENSOR_MLP_2_B, "encoder.blocks.%d.mlp.2.bias"},
    {VADAVUR_TENSOR_ATTN_LN_W, "encoder.blocks.%d.attn_ln.weight"},
    {VADAVUR_TENSOR_ATTN_LN_B, "encoder.blocks.%d.attn_ln.bias"},
    {VADAVUR_TENSOR_ATTN_Q_W, "encoder.blocks.%d.attn.query.weight"},
    {VADAVUR_TENSOR_ATTN_Q_B, "encoder.blocks.%d.attn.query.bias"},
    {VADAVUR_TENSOR_ATTN_K_W, "encoder.blocks.%d.attn.key.weight"},
    {VADAVUR_TENSOR_ATTN_V_W, "encoder.blocks.%d.attn.value.weight"},
    {VADAVUR_TENSOR_ATTN_V_B, "encoder.blocks.%d.attn.value.bias"},
    {VADAVUR_TENSOR_ATTN_OUT_W, "encoder.blocks.%d.attn.out.weight"},
    {VADAVUR_TENSOR_ATTN_OUT_B, "encoder.blocks.%d.attn.out.bias"},
};

// Only this map holds DEC_POS_EMBD and DEC_TOK_EMBD, and it has no convolution or ENC_ kinds.
// Looking up an encoder-only kind here finds nothing: std::map::at throws std::out_of_range and
// find returns end().
const std::map<vadavur_tensor_kind, const char *> g_decoder_names = {
    {VADAVUR_TENSOR_DEC_POS_EMBD, "decoder.positional_embedding"},
    {VADAVUR_TENSOR_DEC_TOK_EMBD, "decoder.token_embedding.weight"},
    {VADAVUR_TENSOR_LN_W, "decoder.ln.weight"},
    {VADAVUR_TENSOR_DEC_LN_B, "decoder.ln.bias"},
    {VADAVUR_TENSOR_MLP_LN_W, "decoder.blocks.%d.mlp_ln.weight"},
    {VADAVUR_TENSOR_MLP_LN_B, "decoder.blocks.%d.mlp_ln.bias"},
    {VADAVUR_TENSOR_MLP_0_W, "decoder.blocks.%d.mlp.0.weight"},
    {VADAVUR_TENSOR_MLP_0_B, "decoder.blocks.%d.mlp.0.bias"},
    {VADAVUR_TENSOR_MLP_2_W, "decoder.blocks.%d.mlp.2.weight"},
    {VADAVUR_TENSOR_MLP_2_B, "decoder.blocks.%d.mlp.2.bias"},
    {VADAVUR_TENSOR_ATTN_LN_W, "decoder.blocks.%d.attn_ln.weight"},
    {VADAVUR_TENSOR_ATTN_LN_B, "decoder.blocks.%d.attn_ln.bias"},
    {VADAVUR_TENSOR_ATTN_Q_W, "decoder.blocks.%d.attn.query.weight"},
    {VADAVUR_TENSOR_ATTN_Q_B, "decoder.blocks.%d.attn.query.bias"},
    {VADAVUR_TENSOR_ATTN_K_W, "decoder.blocks.%d.attn.key.weight"},
    {VADAVUR_TENSOR_ATTN_V_W, "decoder.blocks.%d.attn.value.weight"},
    {VADAVUR_TENSOR_ATTN_V_B, "decoder.blocks.%d.attn.value.bias"},
    {VADAVUR_TENSOR_ATTN_OUT_W, "decoder.blocks.%d.attn.out.weight"},
    {VADAVUR_TENSOR_ATTN_OUT_B, "decoder.blocks.%d.attn.out.bias"},
};

// Uses the same ATTN_LN and ATTN_ kinds as decoder self-attention, told apart only by the system
// key, so VADAVUR_SYSTEM_CROSS must be chosen to get these names; all nine are per-block formats.
const std::map<vadavur_tensor_kind, const char *> g_cross_names = {
    {VADAVUR_TENSOR_ATTN_LN_W, "decoder.blocks.%d.cross_attn_ln.weight"},
    {VADAVUR_TENSOR_ATTN_LN_B, "decoder.blocks.%d.cross_attn_ln.bias"},
    {VADAVUR_TENSOR_ATTN_Q_W, "decoder.blocks.%d.cross_attn.query.weight"},
    {VADAVUR_TENSOR_ATTN_Q_B, "decoder.blocks.%d.cross_attn.query.bias"},
    {VADAVUR_TENSOR_ATTN_K_W, "decoder.blocks.%d.cross_attn.key.weight"},
    {VADAVUR_TENSOR_ATTN_V_W, "decoder.blocks.%d.cross_attn.value.weight"},
    {VADAVUR_TENSOR_ATTN_V_B, "decoder.blocks.%d.cross_attn.value.bias"},
    {VADAVUR_TENSOR_ATTN_OUT_W, "decoder.blocks.%d.cross_attn.out.weight"},
    {VADAVUR_TENSOR_ATTN_OUT_B, "decoder.blocks.%d.cross_attn.out.bias"},
};

}  // namespace

// Copies the three maps above at start-up. This works because they are defined earlier in this
// file, where dynamic initialisation runs top to bottom; placed above them, this table would read
// maps not yet built.
const std::map<vadavur_system, std::map<vadavur_tensor_kind, const char *>> vadavur_tensor_names = {
    {VADAVUR_SYSTEM_ENCODER, g_encoder_names},
    {VADAVUR_SYSTEM_DECODER, g_decoder_names},
    {VADAVUR_SYSTEM_CROSS, g_cross_names},
};

// Each of the 25 kinds has exactly one entry, whatever the system, so a cross-attention weight
// gets the same operation as the self-attention weight of its kind. Convolution weights map to
// IM2COL, linear weights to MUL_MAT, norm weights to MUL, and biases and the encoder positional
// embedding to ADD; the embeddings read by row map to GET_ROWS.
const std::map<vadavur_tensor_kind, tesk_op> vadavur_tensor_ops = {
    {VADAVUR_TENSOR_ENC_POS_EMBD, TESK_OP_ADD},      {VADAVUR_TENSOR_DEC_POS_EMBD, TESK_OP_GET_ROWS},
    {VADAVUR_TENSOR_DEC_TOK_EMBD, TESK_OP_GET_ROWS}, {VADAVUR_TENSOR_LN_W, TESK_OP_MUL},
    {VADAVUR_TENSOR_DEC_LN_B, TESK_OP_ADD},          {VADAVUR_TENSOR_CONV1_W, TESK_OP_IM2COL},
    {VADAVUR_TENSOR_CONV1_B, TESK_OP_ADD},           {VADAVUR_TENSOR_CONV2_W, TESK_OP_IM2COL},
    {VADAVUR_TENSOR_CONV2_B, TESK_OP_ADD},           {VADAVUR_TENSOR_ENC_LN_POST_B, TESK_OP_ADD},
    {VADAVUR_TENSOR_MLP_LN_W, TESK_OP_MUL},          {VADAVUR_TENSOR_MLP_LN_B, TESK_OP_ADD},
    {VADAVUR_TENSOR_MLP_0_W, TESK_OP_MUL_MAT},       {VADAVUR_TENSOR_MLP_0_B, TESK_OP_ADD},
    {VADAVUR_TENSOR_MLP_2_W, TESK_OP_MUL_MAT},       {VADAVUR_TENSOR_MLP_2_B, TESK_OP_ADD},
    {VADAVUR_TENSOR_ATTN_LN_W, TESK_OP_MUL},         {VADAVUR_TENSOR_ATTN_LN_B, TESK_OP_ADD},
    {VADAVUR_TENSOR_ATTN_Q_W, TESK_OP_MUL_MAT},      {VADAVUR_TENSOR_ATTN_Q_B, TESK_OP_ADD},
    {VADAVUR_TENSOR_ATTN_K_W, TESK_OP_MUL_MAT},      {VADAVUR_TENSOR_ATTN_V_W, TESK_OP_MUL_MAT},
    {VADAVUR_TENSOR_ATTN_V_B, TESK_OP_ADD},          {VADAVUR_TENSOR_ATTN_OUT_W, TESK_OP_MUL_MAT},
    {VADAVUR_TENSOR_ATTN_OUT_B, TESK_OP_ADD},
};

// Keys 0..14 match vad_tensor_names one to one: 0, 1, 3, 5, 7 and 13 use IM2COL, the recurrent
// matrices 9 and 10 use MUL_MAT, and every bias uses ADD.
const std::map<int32_t, tesk_op> vad_tensor_ops = {
    {0, TESK_OP_IM2COL}, {1, TESK_OP_IM2COL},  {2, TESK_OP_ADD},      {3, TESK_OP_IM2COL},
    {4, TESK_OP_ADD},    {5, TESK_OP_IM2COL},  {6, TESK_OP_ADD},      {7, TESK_OP_IM2COL},
    {8, TESK_OP_ADD},    {9, TESK_OP_MUL_MAT}, {10, TESK_OP_MUL_MAT}, {11, TESK_OP_ADD},
    {12, TESK_OP_ADD},   {13, TESK_OP_IM2COL}, {14, TESK_OP_ADD},
};

// 0 is the transform basis, 1..8 alternate weight and bias of four encoder convolutions, 9..12 are
// the recurrent weights then biases, and 13..14 are the last layer. A new number must be added to
// vad_tensor_ops too.
const std::map<int32_t, const char *> vad_tensor_names = {
    {0, "_model.stft.forward_basis_buffer"},   {1, "_model.encoder.0.reparam_conv.weight"},
    {2, "_model.encoder.0.reparam_conv.bias"}, {3, "_model.encoder.1.reparam_conv.weight"},
    {4, "_model.encoder.1.reparam_conv.bias"}, {5, "_model.encoder.2.reparam_conv.weight"},
    {6, "_model.encoder.2.reparam_conv.bias"}, {7, "_model.encoder.3.reparam_conv.weight"},
    {8, "_model.encoder.3.reparam_conv.bias"}, {9, "_model.decoder.rnn.weight_ih"},
    {10, "_model.decoder.rnn.weight_hh"},      {11, "_model.decoder.rnn.bias_ih"},
    {12, "_model.decoder.rnn.bias_hh"},        {13, "_model.decoder.decoder.2.weight"},
    {14, "_model.decoder.decoder.2.bias"},
};

// Keys run 0..5 with no gaps; any other number finds nothing.
const std::map<int32_t, std::string> vadavur_model_type_names = {
    {0, "unknown"}, {1, "tiny"}, {2, "base"}, {3, "small"}, {4, "medium"}, {5, "large"},
};

// Keyed by code, so iteration runs in code order ("af", "am", "ar", ...), not id order, and
// finding an entry by id or full name needs a linear scan. Ids run 0..99 with no gaps or repeats;
// codes are two letters except "haw" and "yue".
const std::map<std::string, std::pair<int32_t, std::string>> vadavur_lang_table = {
    {"en", {0, "english"}},      {"zh", {1, "chinese"}},     {"de", {2, "german"}},
    {"es", {3, "spanish"}},      {"ru", {4, "russian"}},     {"ko", {5, "korean"}},
    {"fr", {6, "french"}},       {"ja", {7, "japanese"}},    {"pt", {8, "portuguese"}},
    {"tr", {9, "turkish"}},      {"pl", {10, "polish"}},     {"ca", {11, "catalan"}},
    {"nl", {12, "dutch"}},       {"ar", {13, "arabic"}},     {"sv", {14, "swedish"}},
    {"it", {15, "italian"}},     {"id", {16, "indonesian"}}, {"hi", {17, "hindi"}},
    {"fi", {18, "finnish"}},     {"vi", {19, "vietnamese"}}, {"he", {20, "hebrew"}},
    {"uk", {21, "ukrainian"}},   {"el", {22, "greek"}},      {"ms", {23, "malay"}},
    {"cs", {24, "czech"}},       {"ro", {25, "romanian"}},   {"da", {26, "danish"}},
    {"hu", {27, "hungarian"}},   {"ta", {28, "tamil"}},      {"no", {29, "norwegian"}},
    {"th", {30, "thai"}},        {"ur", {31, "urdu"}},       {"hr", {32, "croatian"}},
    {"bg", {33, "bulgarian"}},   {"lt", {34, "lithuanian"}}, {"la", {35, "latin"}},
    {"mi", {36, "maori"}},       {"ml", {37, "malayalam"}},  {"cy", {38, "welsh"}},
    {"sk", {39, "slovak"}},      {"te", {40, "telugu"}},     {"fa", {41, "persian"}},
    {"lv", {42, "latvian"}},     {"bn", {43, "bengali"}},    {"sr", {44, "serbian"}},
    {"az", {45, "azerbaijani"}}, {"sl", {46, "slovenian"}},  {"kn", {47, "kannada"}},
    {"et", {48, "estonian"}},    {"mk", {49, "macedonian"}}, {"br", {50, "breton"}},
    {"eu", {51, "basque"}},      {"is", {52, "icelandic"}},  {"hy", {53, "armenian"}},
    {"ne", {54, "nepali"}},      {"mn", {55, "mongolian"}},  {"bs", {56, "bosnian"}},
    {"kk", {57, "kazakh"}},      {"sq", {58, "albanian"}},   {"sw", {59, "swahili"}},
    {"gl", {60, "galician"}},    {"mr", {61, "marathi"}},    {"pa", {62, "punjabi"}},
    {"si", {63, "sinhala"}},     {"km", {64, "khmer"}},      {"sn", {65, "shona"}},
    {"yo", {66, "yoruba"}},      {"so", {67, "somali"}},     {"af", {68, "afrikaans"}},
    {"oc", {69, "occitan"}},     {"ka", {70, "georgian"}},   {"be", {71, "belarusian"}},
    {"tg", {72, "tajik"}},       {"sd", {73, "sindhi"}},     {"gu", {74, "gujarati"}},
    {"am", {75, "amharic"}},     {"yi", {76, "yiddish"}},    {"lo", {77, "lao"}},
    {"uz", {78, "uzbek"}},       {"fo", {79, "faroese"}},    {"ht", {80, "haitian creole"}},
    {"ps", {81, "pashto"}},      {"tk", {82, "turkmen"}},    {"nn", {83, "nynorsk"}},
    {"mt", {84, "maltese"}},     {"sa", {85, "sanskrit"}},   {"lb", {86, "luxembourgish"}},
    {"my", {87, "myanmar"}},     {"bo", {88, "tibetan"}},    {"tl", {89, "tagalog"}},
    {"mg", {90, "malagasy"}},    {"as", {91, "assamese"}},   {"tt", {92, "tatar"}},
    {"haw", {93, "hawaiian"}},   {"ln", {94, "lingala"}},    {"ha", {95, "hausa"}},
    {"ba", {96, "bashkir"}},     {"jw", {97, "javanese"}},   {"su", {98, "sundanese"}},
    {"yue", {99, "cantonese"}},
};

namespace {
// (text layer, head) pairs of each preset.
const vadavur_ahead g_aheads_3[] = {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}};
const vadavur_ahead g_aheads_4[] = {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}};
const vadavur_ahead g_aheads_5[] = {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}};
const vadavur_ahead g_aheads_6[] = {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}};
const vadavur_ahead g_aheads_7[] = {{6, 6},  {7, 0},  {7, 3},   {7, 8},  {8, 2},  {8, 5},  {8, 7},
                                    {9, 0},  {9, 4},  {9, 8},   {9, 10}, {10, 0}, {10, 1}, {10, 2},
                                    {10, 3}, {10, 6}, {10, 11}, {11, 2}, {11, 4}};
const vadavur_ahead g_aheads_8[] = {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7},
                                    {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}};
const vadavur_ahead g_aheads_9[] = {{11, 4},  {14, 1}, {14, 12}, {14, 14}, {15, 4},  {16, 0},
                                    {16, 4},  {16, 9}, {17, 12}, {17, 14}, {18, 7},  {18, 10},
                                    {18, 15}, {20, 0}, {20, 3},  {20, 9},  {20, 14}, {21, 12}};
const vadavur_ahead g_aheads_10[] = {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}};
const vadavur_ahead g_aheads_11[] = {{9, 19},  {11, 2},  {11, 4}, {11, 17}, {22, 7},
                                     {22, 11}, {22, 17}, {23, 2}, {23, 15}};
const vadavur_ahead g_aheads_12[] = {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15},
                                     {17, 16}, {18, 4},  {18, 11}, {18, 19}, {19, 11}, {21, 2},
                                     {21, 3},  {22, 3},  {22, 9},  {22, 12}, {23, 5},  {23, 7},
                                     {23, 13}, {25, 5},  {26, 1},  {26, 12}, {27, 15}};
const vadavur_ahead g_aheads_13[] = {{7, 0},   {10, 17}, {12, 18}, {13, 12}, {16, 1},
                                     {17, 14}, {19, 11}, {21, 4},  {24, 1},  {25, 6}};
const vadavur_ahead g_aheads_14[] = {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}};
}  // namespace

// Each value pairs a hand-written head count with its array, and only a pointer to the first
// element is stored, so the count must equal the array length. 8, 6, 5, 8, 19, 10, 18, 6, 9, 23,
// 10 and 6 match arrays 3 to 14; keys start at 3.
const std::map<int32_t, vadavur_aheads> vadavur_aheads_presets = {
    {3, {8, g_aheads_3}},   {4, {6, g_aheads_4}},    {5, {5, g_aheads_5}},    {6, {8, g_aheads_6}},
    {7, {19, g_aheads_7}},  {8, {10, g_aheads_8}},   {9, {18, g_aheads_9}},   {10, {6, g_aheads_10}},
    {11, {9, g_aheads_11}}, {12, {23, g_aheads_12}}, {13, {10, g_aheads_13}}, {14, {6, g_aheads_14}},
};

// Static storage: these hold zeros until g_window_tables_init runs in this file's dynamic
// initialisation, so another file's static initialisation must not rely on them.
float vadavur_sin_table[VADAVUR_FRAME_SIZE];
float vadavur_cos_table[VADAVUR_FRAME_SIZE];
float vadavur_hann_window[VADAVUR_FRAME_SIZE];

namespace {

// The angle is rounded to float first and the float sine and cosine taken
// of it, so the tables are the same on every build.
struct window_tables_init {
    // Fills all three tables once; index 0 gets its exact value directly, so both loops start at
    // 1.
    window_tables_init() {
        vadavur_sin_table[0] = 0.0f;
        vadavur_cos_table[0] = 1.0f;
        for (int i = 1; i < VADAVUR_FRAME_SIZE; i++) {
            // The angle is computed in double and then rounded to float. For i = 100 this gives
            // float pi/2, whose cosine is about -4.4e-8, so cos_table[100] is tiny but not zero.
            const float theta = (float)(i * 6.283185307179586 / VADAVUR_FRAME_SIZE);
            vadavur_sin_table[i] = std::sin(theta);
            vadavur_cos_table[i] = std::cos(theta);
        }
        vadavur_hann_window[0] = 0.0f;
        for (int i = 1; i < VADAVUR_FRAME_SIZE; i++) {
            const float theta = (float)(i * 6.283185307179586 / VADAVUR_FRAME_SIZE);
            // The float cosine is widened to double before 0.5*(1-c), so only the result is
            // rounded. The window is periodic: i = 200 gives 1, and index 399 is about 6.2e-5, not
            // a repeat of index 0.
            const double c = (double)std::cos(theta);
            vadavur_hann_window[i] = (float)(0.5 * (1.0 - c));
        }
    }
};

// Exists only for its constructor; defined after the arrays so they are filled during this file's
// initialisation.
const window_tables_init g_window_tables_init;

}  // namespace

// A vector keeps the written order: single ASCII symbols, then escaped non-ASCII entries, then
// multi-character runs such as "<<", "---" and "(((". The u8 literals make the escaped entries
// UTF-8 bytes whatever the execution character set.
const std::vector<std::string> vadavur_non_speech_tokens = {
    "\"",
    "#",
    "(",
    ")",
    "*",
    "+",
    "/",
    ":",
    ";",
    "<",
    "=",
    ">",
    "@",
    "[",
    "\\",
    "]",
    "^",
    "_",
    "`",
    "{",
    "|",
    "}",
    "~",
    u8"\u300C",
    u8"\u300D",
    u8"\u300E",
    u8"\u300F",
    "<<",
    ">>",
    "<<<",
    ">>>",
    "--",
    "---",
    "-(",
    "-[",
    "('",
    "(\"",
    "((",
    "))",
    "(((",
    ")))",
    "[[",
    "]]",
    "{{",
    "}}",
    u8"\u266A\u266A",
    u8"\u266A\u266A\u266A",
    u8"\u2669",
    u8"\u266A",
    u8"\u266B",
    u8"\u266C",
    u8"\u266D",
    u8"\u266E",
    u8"\u266F",
};
