// Test helper: a speech context holding only a small hand-made vocabulary
// (ten text tokens, the special tokens, 100 language tokens and 101
// timestamp tokens), enough for the driver's logits, sampling and segment
// code to run without a model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vadavur-model.h"

namespace tesk_test {

// Text token ids 0..9 have these texts (id 1 is the blank " ").
extern const char *const kTinyTexts[10];

// eot 10, sot 11, languages 12..111, translate 112, transcribe 113, solm 114,
// prev 115, nosp 116, not 117, beg 118, timestamps 118..218.
std::unique_ptr<vadavur_context> make_tiny_context(int n_audio_ctx = 1500);

}  // namespace tesk_test
