// The cards' scope selection and the path's scope module: copies of the
// selection registers (global words 4 to 7 of a Kelvane3 card, 4 to 10 of
// the newer generations) into the module's card records and back, and the
// module side of the scope options.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_select.h"

#include "datamod/access.h"

#include <cstring>
#include <string>

namespace klv3::card {
// This file's key to the whole-word fields: the selections a scope module kept, written back.
class ScopeSavedWords {
  public:
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_ok;
using klv3::print;
using klv3::set_error;
using namespace klv3::scope;

namespace {

bool newer(KelvaneGeneration g) {
    return g != KelvaneGen3;
}

std::int64_t card_offset(bool large, int card) {
    return large ? offsetof(klv4_scope_module_head, card) + sizeof(klv4_scope_card) * card
                 : offsetof(klv3_scope_module_head, card) + sizeof(klv3_scope_card) * card;
}

// The module's layout, after checking that its header form suits the
// generation (a Kelvane3 keeps its selection in the small header, the newer
// generations in the large one).  -1 with the text when not.
int module_layout(KLV3ScopeModule *mod, KelvaneGeneration gen, const char *fn) {
    std::int32_t layout = 0;
    if (!fetch(mod, offsetof(klv3_scope_module_head, layout), &layout, 4, fn)) return -1;
    const bool large = layout >= 8;
    const std::int64_t room = ko::datamod::module_room(mod);
    if (large != newer(gen) || room < header_size(layout)) {
        set_error("%s: Module layout=%d does not suit a system of generation %d", fn, layout,
                  static_cast<int>(gen));
        return -1;
    }
    return layout;
}

} // namespace

int klv3_scope_settings_to_mod(int path) {
    const char *fn = "klv3_scope_settings_to_mod";
    if (!path_ok(path)) {
        set_error("klv3_scope_set_to_mod: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    KLV3ScopeModule *mod = p.scope_mod;
    if (!mod) {
        set_error("klv3_scope_set_to_mod: Scope Module not defined");
        return -7;
    }
    const KelvaneGeneration gen = p.features.generation;
    int layout = module_layout(mod, gen, fn);
    if (layout < 0) return -1;
    for (int c = 0; c < p.num_cards && c < KLV3_MAX_CARDS; ++c) {
        if (!newer(gen)) {
            std::uint32_t w[kKlv3RegWords];
            int rc = klv3_read_glob_reg(path, c, kKlv3RegBase, kKlv3RegWords, w);
            if (rc != 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error reading scope settings: %s", fn, inner.c_str());
                return rc;
            }
            const klv3_scope_card rec{w[0], w[1], w[3]};
            if (!store(mod, card_offset(false, c), &rec, sizeof rec, fn)) return -1;
            continue;
        }
        // control, channel, source and alternative words 0 and 1: the
        // first seven words of the card record.
        std::uint32_t w[kBlockRegWords];
        int rc = klv4_read_glob_reg(path, c, kControlReg, kBlockRegWords, w);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading scope settings: %s", fn, inner.c_str());
            return rc;
        }
        if (!store(mod, card_offset(true, c), w, sizeof w, fn)) return -1;
        const int code = static_cast<int>((w[0] & kCountMask) >> kCountShift);
        for (const ScopeStreamMode &m : stream_modes)
            if (m.generation == stream_mode_rows(gen) && m.code == code) layout = m.layout;
        if (gen == KelvaneGen3Mini) {
            if (code > 3) layout = 12;
            if (p.debug)
                print("klv3_scope_settings_to_mod: Kelvane3Mini Card %d control=%08X => layout = "
                      "%d\n",
                      c, w[0], layout);
        }
        if (!store_i32(mod, offsetof(klv4_scope_module_head, layout), layout, fn)) return -1;
    }
    return recalc_num_t(mod, fn) < 0 ? -1 : 0;
}

int klv3_scope_settings_from_mod(int path) {
    const char *fn = "klv3_scope_settings_from_mod";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    KLV3ScopeModule *mod = p.scope_mod;
    if (!mod) {
        set_error("%s: Scope Module not defined", fn);
        return -7;
    }
    const KelvaneGeneration gen = p.features.generation;
    const int layout = module_layout(mod, gen, fn);
    if (layout < 0) return -1;
    int code = -1;
    if (newer(gen)) {
        for (const ScopeStreamMode &m : stream_modes)
            if (m.generation == stream_mode_rows(gen) && m.layout == layout) code = m.code;
        if (code < 0) {
            set_error("%s: Unexpected module layout =%d for %s system", fn, layout,
                      gen == KelvaneGen3Mini ? "Kelvane3Mini" : "Kelvane4");
            return -1;
        }
    }
    for (int c = 0; c < p.num_cards && c < KLV3_MAX_CARDS; ++c) {
        if (!newer(gen)) {
            klv3::card::Word w[kKlv3RegWords];
            int rc = klv3::card::read_glob_words(path, c, kKlv3RegBase, w, kKlv3RegWords);
            if (rc != 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error reading scope settings: %s", fn, inner.c_str());
                return rc;
            }
            klv3_scope_card rec{};
            if (!fetch(mod, card_offset(false, c), &rec, sizeof rec, fn)) return -1;
            // The selections as the module keeps them (read back from the
            // card when they were saved), the card's own word count.
            using klv3::card::Word;
            const auto &saved = klv3::fields::kSavedWord;
            const Word out[kKlv3RegWords] = {
                klv3::card::ScopeSavedWords::place(saved, rec.chan_sel),
                klv3::card::ScopeSavedWords::place(saved, rec.src_sel), w[2],
                klv3::card::ScopeSavedWords::place(saved, rec.alternate)};
            rc = klv3::card::write_glob_words(path, c, kKlv3RegBase, out, kKlv3RegWords);
            if (rc != 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error Writing scope settings: %s", fn, inner.c_str());
                return rc;
            }
            continue;
        }
        klv3::card::Word hw;
        int rc = klv3::card::read_glob4_word(path, c, kControlReg, hw);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error Reading scope settings: %s", fn, inner.c_str());
            return rc;
        }
        std::uint32_t w[kBlockRegWords];
        if (!fetch(mod, card_offset(true, c), w, sizeof w, fn)) return -1;
        // The module's words (read back from the card when they were
        // saved), the control word with the card's own playback bit and the
        // stream count placed.
        namespace fld = klv3::fields;
        using klv3::card::Word;
        Word out[kBlockRegWords];
        for (int k = 0; k < kBlockRegWords; ++k)
            out[k] = klv3::card::ScopeSavedWords::place(fld::kSavedWord, w[k]);
        out[0] = klv3::card::set_in(
            klv3::card::set_in(out[0], fld::kScopeContPbHigh, fld::kScopeContPbHigh.get(hw.bits())),
            fld::kScopeCountCode, code);
        w[0] = out[0].bits();
        if (!store(mod, card_offset(true, c), &w[0], sizeof w[0], fn)) return -1;
        if (p.debug)
            for (int k = 0; k < kBlockRegWords; ++k) print("Scope reg[%d]=%08X\n", k, w[k]);
        rc = klv3::card::write_glob4_words(path, c, kControlReg, out, kBlockRegWords);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error Writing scope settings: %s", fn, inner.c_str());
            return rc;
        }
    }
    return 0;
}

namespace klv3 {

int scope_mod_store_control(int path, int card, std::uint32_t control) {
    const char *fn = "klv3_set_scope_options";
    if (!path_ok(path) || !Klv3Sys[path].scope_mod) return 0;
    if (card < 0 || card >= KLV3_MAX_CARDS) {
        set_error("%s: invalid card %d", fn, card);
        return -3;
    }
    KLV3ScopeModule *mod = Klv3Sys[path].scope_mod;
    if (module_layout(mod, Klv3Sys[path].features.generation, fn) < 0) return -1;
    return store(mod, card_offset(true, card), &control, sizeof control, fn) ? 0 : -1;
}

int scope_mod_options_done(int path) {
    if (!path_ok(path) || !Klv3Sys[path].scope_mod) return 0;
    return recalc_num_t(Klv3Sys[path].scope_mod, "klv3_set_scope_options") < 0 ? -1 : 0;
}

} // namespace klv3
