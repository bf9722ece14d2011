// Public interface of the Vadavur speech engine: a C interface over opaque
// handles and plain records. Model, context, state and transcription calls
// join this header as those layers arrive.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tesk.h"

#ifdef __cplusplus
extern "C" {
#endif

// ==== logging, alignment heads and language lookups ========================

// Routes every message of the speech engine, and of the tensor library, to
// log_callback; null restores the default sink (standard error, no debug).
void vadavur_set_log_callback(tesk_log_callback log_callback, void *user_data);

// One attention head used for token alignment.
typedef struct vadavur_ahead {
    int32_t n_text_layer;
    int32_t n_head;
} vadavur_ahead;

typedef struct vadavur_aheads {
    size_t n_heads;
    const vadavur_ahead *heads;
} vadavur_aheads;

// Which alignment heads to use; 3..14 select the model presets.
enum vadavur_alignment_heads_preset {
    VADAVUR_AHEADS_NONE = 0,
    VADAVUR_AHEADS_N_TOP_MOST = 1,
    VADAVUR_AHEADS_CUSTOM = 2,
};

// Largest language id (99).
int vadavur_lang_max_id(void);
// Id of a language code ("de") or full name ("german"); -1 when unknown.
int vadavur_lang_id(const char *lang);
// Code of a language id ("de"); null when unknown. Static text.
const char *vadavur_lang_str(int id);
// Full name of a language id ("german"); null when unknown. Static text.
const char *vadavur_lang_str_full(int id);

// ==== end of logging, alignment heads and language lookups =================

#ifdef __cplusplus
}
#endif
