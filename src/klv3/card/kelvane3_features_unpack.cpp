// A card's firmware features read from its feature registers and decoded
// into its record (fixed sets for dummy systems).

#include "klv3/card/kelvane3_features_unpack.h"

#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"

#include <string>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

// Decodes one card of `path`.
int unpack_card(int path, int card) {
    KLV3Path &p = Klv3Sys[path];
    // Both limits matter: num_cards is the system's own count, and KLV3_MAX_CARDS bounds the index
    // into sub_path below.
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("klv3_features_unpack: invalid card %d", card);
        return -3;
    }
    // On a node (type 1) the card's record lives in its leaf path; otherwise the path holds its
    // own record and leaf equals path.
    int leaf = p.type == 1 ? p.sub_path[card] : path;
    if (!path_in_range(leaf)) {
        set_error("klv3_features_unpack: resolved invalid path %d from path=%d, card=%d", leaf,
                  path, card);
        return -2;
    }
    KLV3Path &l = Klv3Sys[leaf];
    const unsigned rev = static_cast<unsigned>(l.revision);
    const KelvaneGeneration gen = klv3_generation_of_revision(rev);
    // Revision 0x00003005, for example, prints as major 3, minor 5.
    print("Calculating generation from Revision 0x%08X, major=%d, minor=%d => determined "
          "generation=%d\n",
          rev, (rev >> 12) & 0xfff, rev & 0xfff, static_cast<int>(gen));
    // Stored in both records before any register is read, because the choice of read call and the
    // I2C code depend on it; it stays set if the read below fails.
    l.features.generation = gen;
    p.features.generation = gen;

    // Dummy systems get their record here and return without touching a register.
    if (p.dummy_system != KelvaneReal) {
        Kelvane3_features f{};
        f.generation = gen;
        double period;
        switch (p.dummy_system) {
        case KelvaneDummy3:
            f.farm_mode = f.soft_scalers = 1;
            f.output_format = 3;
            f.nbits_frac_be = 2;
            period = 1.25e-8;
            break;
        case KelvaneDummy3Mini:
            f.output_format = 4;
            f.nbits_frac_be = 2;
            period = 1.25e-8;
            break;
        case KelvaneDummy4:
            f.farm_mode = f.soft_scalers = 1;
            f.output_format = 4;
            f.nbits_frac_be = 4;
            period = 1e-8;
            break;
        default:
            // Returns before the record is replaced, so apart from the generation the old features
            // and clock period remain.
            set_error("klv3_features_unpack: dummy system type %d has no feature set",
                      static_cast<int>(p.dummy_system));
            return -1;
        }
        l.features = f;
        l.clock_period = period;
        // A node keeps its own copy of the period, so it is set beside the leaf's.
        if (leaf != path) p.clock_period = period;
        return 0;
    }

    std::uint32_t w[3] = {0, 0, 0};
    // The read is addressed by the caller's path and card, while the decoded result goes to the
    // leaf.
    int rc = gen == KelvaneGen3 ? klv3_read_glob_reg(path, card, 37, 3, w)
                                : klv4_read_glob_reg(path, card, 37, 3, w);
    if (rc != 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_features_unpack: error reading feature registers:%s", inner.c_str());
        return rc;
    }
    const unsigned words[3] = {w[0], w[1], w[2]};
    klv3_features_decode(rev, words, l.features);
    return 0;
}

} // namespace

int klv3_features_unpack(int path, int card) {
    if (!path_ok(path)) {
        set_error("klv3_features_unpack: invalid path %d", path);
        return -2;
    }
    if (card >= 0) return unpack_card(path, card);
    KLV3Path &p = Klv3Sys[path];
    int failed = 0;
    // A failing card does not stop the others from being decoded; the last negative result is the
    // one returned.
    for (int k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k) {
        int rc = unpack_card(path, k);
        if (rc < 0) failed = rc;
    }
    if (failed < 0) return failed;
    // A path that is not a node was already filled by unpack_card, since there leaf and path are
    // the same.
    if (p.type != 1) return 0;
    const Kelvane3_features &f0 = Klv3Sys[p.sub_path[0]].features;
    // Copied before the comparison, so the node holds card 0's record even when a mismatch is then
    // reported with -1.
    p.features = f0;
    for (int k = 1; k < p.num_cards && k < KLV3_MAX_CARDS; ++k) {
        const Kelvane3_features &fk = Klv3Sys[p.sub_path[k]].features;
        if (fk.farm_mode != f0.farm_mode || fk.soft_scalers != f0.soft_scalers) {
            set_error("klv3_features_unpack: Mismatch in features on path %d, farm[0]=%d, "
                      "farm[%d]=%d, soft_scalers[0]=%d, soft_scalers[%d]=%d\n",
                      path, f0.farm_mode, k, fk.farm_mode, f0.soft_scalers, k, fk.soft_scalers);
            return -1;
        }
    }
    return 0;
}
