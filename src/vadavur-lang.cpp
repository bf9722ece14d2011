// Translation between language codes, full names and ids through the static
// language table, and the public language-detection calls (the detection
// itself runs with the transcription driver).
#include "vadavur-driver.h"
#include "vadavur-log.h"
#include "vadavur-tables.h"
#include "vadavur.h"

// The table is keyed by code, not by id, so the largest id is found by scanning every entry; an
// empty table gives 0. vadavur_filter_logits uses it as the last language id it masks.
extern "C" int vadavur_lang_max_id(void) {
    int32_t max_id = 0;
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.first > max_id) max_id = kv.second.first;
    }
    return max_id;
}

// lang is tried first as a code key and then as a full name by linear scan, so a code and its full
// name give the same id; anything else is logged and gives -1.
extern "C" int vadavur_lang_id(const char *lang) {
    const auto it = vadavur_lang_table.find(lang);
    if (it != vadavur_lang_table.end()) return it->second.first;
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.second == lang) return kv.second.first;
    }
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language '%s'\n", __func__, lang);
    return -1;
}

// Linear search by id that returns a pointer into the table's own string, not a copy; an unknown
// id is logged and gives null.
extern "C" const char *vadavur_lang_str(int id) {
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.first == id) return kv.first.c_str();
    }
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language id %d\n", __func__, id);
    return nullptr;
}

// Same search as vadavur_lang_str, but returns the full name.
extern "C" const char *vadavur_lang_str_full(int id) {
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.first == id) return kv.second.second.c_str();
    }
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language id %d\n", __func__, id);
    return nullptr;
}

// ctx and state are dereferenced directly, so both must be non-null.
extern "C" int vadavur_lang_auto_detect_with_state(vadavur_context *ctx, vadavur_state *state, int offset_ms,
                                                   int n_threads, float *lang_probs) {
    return vadavur_lang_auto_detect_internal(*ctx, *state, offset_ms, n_threads, lang_probs, nullptr,
                                             nullptr);
}

// Detects on the context's built-in state and returns -1 when there is none.
extern "C" int vadavur_lang_auto_detect(vadavur_context *ctx, int offset_ms, int n_threads,
                                        float *lang_probs) {
    // A context made without a state has nothing to detect on.
    if (ctx->state == nullptr) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: ERROR state was not loaded.\n",
                         "vadavur_lang_auto_detect");
        return -1;
    }
    return vadavur_lang_auto_detect_with_state(ctx, ctx->state, offset_ms, n_threads, lang_probs);
}
