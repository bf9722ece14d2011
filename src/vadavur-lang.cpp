// Translation between language codes, full names and ids through the static
// language table. Language detection itself lives with the decoder.
#include "vadavur-log.h"
#include "vadavur-tables.h"
#include "vadavur.h"

extern "C" int vadavur_lang_max_id(void) {
    int32_t max_id = 0;
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.first > max_id) max_id = kv.second.first;
    }
    return max_id;
}

extern "C" int vadavur_lang_id(const char *lang) {
    const auto it = vadavur_lang_table.find(lang);
    if (it != vadavur_lang_table.end()) return it->second.first;
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.second == lang) return kv.second.first;
    }
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language '%s'\n", __func__, lang);
    return -1;
}

extern "C" const char *vadavur_lang_str(int id) {
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.first == id) return kv.first.c_str();
    }
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language id %d\n", __func__, id);
    return nullptr;
}

extern "C" const char *vadavur_lang_str_full(int id) {
    for (const auto &kv : vadavur_lang_table) {
        if (kv.second.first == id) return kv.second.second.c_str();
    }
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown language id %d\n", __func__, id);
    return nullptr;
}
