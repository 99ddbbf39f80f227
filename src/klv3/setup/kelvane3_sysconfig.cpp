// Opening a whole system (klv3_config_init and its steps) and the table of
// remembered open requests.

#include "klv3/setup/kelvane3_sysconfig.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/readout/kelvane3_tf_status.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3_features.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

using klv3::print;
using klv3::set_error;

namespace {

// Ten slots in all, zero-initialised, and an entry with ncards 0 is free, so the table starts
// empty. A slot is taken when klv3_do_config succeeds in klv3_config_init and given back by
// klv3::forget_saved_configs. Slots are searched from the front, so a freed one is used again.
constexpr int kNumSaved = 10;
// Highest card number a request may reach, counted from 0. Starting at card 60, three cards end at
// 62 and pass, while four would reach 63 and are refused.
constexpr int kLastCard = 62;
// Stride of the packed host list handed to klv3_config_tcp. The longest dotted IPv4 text has 15
// characters, so each slot still ends in a zero byte.
constexpr int kHostNameSize = 16;
std::array<Kelvane3SavedConfig, kNumSaved> kelvane3_saved_config{};

// Longest texts a saved entry keeps.
constexpr std::size_t kMaxIP = 16, kMaxMAC = 18, kMaxModname = 100;

// Connects again every card of an open path whose connection was closed
// after a wait on it gave up; -1 with the text when one does not accept.
int reconnect_lost_cards(int path) {
    // A path of type 1 holds its cards as sub-paths, with negative entries for unused places; any
    // other path is its own single card. Connections hang on the card paths, so the list of those
    // is made first.
    const KLV3Path &p = Klv3Sys[path];
    std::vector<int> leaves;
    if (p.type == 1) {
        for (int i = 0; i < KLV3_MAX_CARDS; ++i)
            if (p.sub_path[i] >= 0) leaves.push_back(p.sub_path[i]);
    } else {
        leaves.push_back(path);
    }
    for (int leaf : leaves) {
        FemHandle *h = Klv3Sys[leaf].femHandle;
        // Cards without a handle and cards whose connection still stands are passed over, so on a
        // healthy system this changes nothing. The first card that fails to reconnect ends the
        // loop, and the cards after it are not tried.
        if (!h || !kelvane3FemLost(h)) continue;
        if (kelvane3FemReconnect(h) != 0) {
            set_error("klv3_config: %s", klv3::error_text().c_str());
            return -1;
        }
        print("klv3_config: connected again to %s\n", h->name.c_str());
    }
    return 0;
}

// A saved entry keeps a null text as an empty one, so a null argument has to compare equal to an
// empty stored text. Without that, a repeated request with a null module name would not find its
// own entry.
bool same_text(const char *stored, const char *given) {
    return std::strcmp(stored, given ? given : "") == 0;
}

// The switch has no default; a value outside the listed kinds falls through to "unknown", so the
// message can still be built.
const char *kind_name(KelvaneDummy k) {
    switch (k) {
    case KelvaneReal:
        return "real cards";
    case KelvaneDummy3:
        return "dummy3";
    case KelvaneDummy3V7:
        return "dummy3v7";
    case KelvaneDummy3Mini:
        return "dummy3m";
    case KelvaneDummy4:
        return "dummy4";
    }
    return "unknown";
}

// What a request that overlaps the cards of a saved one asks otherwise:
// "what requested (saved what)", separated by ", ".
std::string differences(const Kelvane3SavedConfig &e, int ncards, int num_tf, const char *ip,
                        int port, const char *mac, int nchan, int create_module,
                        const char *modname, int card_index, KelvaneDummy dummy) {
    // Compares the same ten fields that the matching loop of klv3_config_init uses. A request that
    // gets here has failed that match, so at least one field differs and the list is not empty. A
    // field added to one place belongs in the other as well. Asking for 4 cards where 2 are saved
    // gives "cards 4 (saved 2)".
    std::string out;
    auto add = [&](const std::string &what) { out += (out.empty() ? "" : ", ") + what; };
    auto number = [&](const char *what, int asked, int saved) {
        if (asked != saved)
            add(std::string(what) + " " + std::to_string(asked) + " (saved " +
                std::to_string(saved) + ")");
    };
    auto text = [&](const char *what, const char *asked, const char *saved) {
        if (!same_text(saved, asked))
            add(std::string(what) + " '" + (asked ? asked : "") + "' (saved '" + saved + "')");
    };
    if (dummy != e.dummy_system)
        add(std::string("kind ") + kind_name(dummy) + " (saved " + kind_name(e.dummy_system) + ")");
    number("card index", card_index, e.card_index);
    number("cards", ncards, e.ncards);
    number("frames", num_tf, e.num_tf);
    text("base IP", ip, e.baseIPaddress);
    number("base port", port, e.basePort);
    text("base MAC", mac, e.baseMACaddress);
    number("channels", nchan, e.nchan);
    number("scope module", create_module, e.createModule);
    text("module name", modname, e.modname);
    return out;
}

// Dot-separated decimal fields into n bytes.  `bad` is the number of the
// first field (from 1) that is outside 0..255, with its value in
// `bad_value`; false when the text is not n numbers, or a field is out of
// range.
bool parse_dotted(const char *text, int n, int *out, int &bad, long &bad_value) {
    const char *s = text;
    bad = 0;
    for (int i = 0; i < n; ++i) {
        char *end = nullptr;
        const long v = std::strtol(s, &end, 10);
        if (end == s) return false;
        // Only the first field out of range is recorded, and parsing goes on after it. strtol
        // takes a sign and clamps a huge number, so "-1" and an overlong field both land here as
        // range errors and not as malformed text.
        if ((v < 0 || v > 255) && bad == 0) bad = i + 1, bad_value = v;
        out[i] = static_cast<int>(v);
        if (i + 1 < n) {
            if (*end != '.') return false;
            s = end + 1;
        } else if (*end != '\0') {
            return false;
        }
    }
    return bad == 0;
}

// Wraps the inner error text.
int wrap(const char *fmt, int rc) {
    // The inner text is copied before set_error replaces it. `fmt` must hold exactly one %s. The
    // code comes back unchanged, so a caller can wrap and return in one statement.
    std::string inner = klv3::error_text();
    set_error(fmt, inner.c_str());
    return rc;
}

// A card that refuses the memory layout answers with its (positive) result
// word, which must never pass for a path number: the word stays in the
// text and the call fails with -1.
int refused(int rc) {
    return rc < 0 ? rc : -1;
}

// Finds the record of one card, counted from 0 within the path. A single-card path is its own
// record and answers only to card 0. The index into sub_path is not checked here, so callers keep
// it below the number of cards. Null means that place has no card.
KLV3Path *leaf_of(KLV3Path &p, int card) {
    if (p.type != 1) return card == 0 ? &p : nullptr;
    int leaf = p.sub_path[card];
    return leaf >= 0 ? &Klv3Sys[leaf] : nullptr;
}

// Used only when the caller asked for mode 0. The names are compared without regard to case, and
// both an unset variable and an unknown word end in mode 5. As configure_path tests the bits, 3 (2
// + 1) and 5 (4 + 1) each ask for the histogram and the scaler buffers, but only 5 has the bit
// that selects the 0x1c000 memory flags.
Klv3mReadoutMode readout_from_environment() {
    const char *env = std::getenv("KLV3READOUT");
    if (!env) return static_cast<Klv3mReadoutMode>(5);
    int mode;
    if (strcasecmp(env, "passive") == 0) {
        mode = Klv3mRd_Passive;
    } else if (strcasecmp(env, "frames") == 0) {
        mode = 3;
    } else if (strcasecmp(env, "list") == 0) {
        mode = 5;
    } else {
        print("Environment variable KLV3READOUT found but not valid. Expected values are passive, "
              "frames or list, not '%s'\n",
              env);
        return static_cast<Klv3mReadoutMode>(5);
    }
    print("Set readout mode =%d from enviroment variable KLV3READOUT=%s\n", mode, env);
    return static_cast<Klv3mReadoutMode>(mode);
}

// Dotted texts of one card. Each IP needs at most 15 characters and a terminator; six decimal MAC
// fields need at most 23 and a terminator, which fills mac exactly.
struct CardAddresses {
    char fem[16], host10g[16], fem10g[16], mac[24];
};

// Steps of klv3_do_config after the path exists; a negative code with the
// text set on failure.
int configure_path(int path, int ncards, int num_tf, bool mac_given, int create_module,
                   const char *modname, const char *scope_name, const char *scaler_name, int debug,
                   int do_init, int disable_udp_init, Klv3mReadoutMode klv3m_readout,
                   KelvaneDummy dummy_system, int data_port,
                   const std::vector<CardAddresses> &cards) {
    // The features come first because the generation, send mode, software scalers and output
    // format read here steer the steps below. On failure this function only reports:
    // klv3_do_config closes the path and so undoes the steps already done.
    KLV3Path &p = Klv3Sys[path];
    int rc = klv3_features_unpack(path, -1);
    if (rc < 0) return wrap("klv3_do_config: %s", rc);

    const KelvaneGeneration gen = p.features.generation;
    const bool mini = gen == KelvaneGen3Mini;
    // Three cases. Cards that are not Mini, or a Mini with send mode 0, are passive whatever was
    // asked. Without initialisation the mode is read from card 0 and the request is not applied,
    // so the set-up follows what the hardware is already doing. Otherwise the requested mode is
    // written to the cards, with 0 leaving the choice to the environment.
    if (!mini || p.features.klv3m_send_mode == 0) {
        p.readout_mode = Klv3mRd_Passive;
    } else if (!do_init) {
        std::uint32_t mode = 0;
        rc = klv3m_get_readout_mode(path, 0, &mode);
        if (rc < 0) return wrap("klv3_config: Error getting readout mode: %s", rc);
        p.readout_mode = static_cast<Klv3mReadoutMode>(mode);
    } else {
        Klv3mReadoutMode mode = klv3m_readout != 0 ? klv3m_readout : readout_from_environment();
        p.readout_mode = mode;
        // The cards get only the low three bits, while the path record keeps the whole value.
        rc = klv3m_set_readout_mode(path, -1, static_cast<std::uint32_t>(mode) & 7);
        if (rc < 0) return wrap("klv3_config: Error setting readout mode: %s", rc);
    }
    if (debug) print("klv3_config (do_init=%d), read readout_mode=%d\n", do_init, p.readout_mode);
    const int mode = static_cast<int>(p.readout_mode);

    // For a Mini the mode bits choose the buffers: 2 or 4 asks for histogram modules, 1 for
    // scalers. Mode 5 has both 4 and 1, so both blocks run. Other generations get the histogram
    // modules whatever the mode is.
    if (!mini || (mode & 6) != 0) {
        rc = klv3_histogram_mkmod(path, -1, nullptr, num_tf, do_init);
        if (rc < 0) return wrap("klv3_config: %s", rc);
    }
    if (mini && (mode & 1) != 0) {
        if (debug > 0) print("Configuring scalers buffer for %d time frames\n", num_tf);
        rc = klv3m_scalar_mkmod(path, scaler_name, num_tf);
        // The status set-up runs only after the scaler module was made, and the one test below
        // reports whichever of the two failed.
        if (rc >= 0) rc = klv3_config_tf_status(path, num_tf);
        if (rc < 0) return wrap("klv3_config: %s", rc);
    }
    if (p.features.soft_scalers) {
        if (debug > 0) print("Configuring software scalers for %d time frames\n", num_tf);
        rc = klv3_config_soft_scaler(path, scaler_name, num_tf);
        if (rc >= 0) rc = klv3_config_tf_status(path, num_tf);
        if (rc < 0) return wrap("klv3_config: %s", rc);
    }

    if (dummy_system != KelvaneReal) {
        // No scaler memory to lay out either: the scaler frames of a
        // hardware-free card without software scalers are the run's frames.
        if (!p.features.soft_scalers) klv3::set_scaler_frames(p, num_tf);
        // Without hardware there is no memory to ask about, so a fixed size of 0x4000000
        // (67108864) words is entered. It goes into the path record and into each card's own
        // record.
        p.total_lwords_per_card = 0x4000000;
        for (int i = 0; i < ncards; ++i)
            if (KLV3Path *l = leaf_of(p, i)) l->total_lwords_per_card = 0x4000000;
    } else {
        // The flags are non-zero only when a Mini in a send mode is being initialised with mode
        // bit 4 set: mode 5 gives 0x1c000, mode 3 gives 0.
        const int flags =
            mini && p.features.klv3m_send_mode && do_init && (mode & 4) != 0 ? 0x1c000 : 0;
        if (debug)
            print("Calling klv3_do_config: calling klv3_dma_config_memory_int(mem_layout=0x%08X)\n",
                  static_cast<unsigned>(flags));
        // Unlike the other calls here, any non-zero result is a failure, a positive one included.
        // A test for negative codes alone would let a refused layout pass.
        rc = klv3_dma_config_memory_int(path, -1, flags, do_init == 0, 1);
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("klv3_do_config: %s : returns %d", inner.c_str(), rc);
            return refused(rc);
        }
    }

    if (create_module) {
        const char *name = modname && *modname ? modname : scope_name;
        if (debug > 1) print("Creating scope module name  '%s'\n", name);
        // The generation picks the layout, and one that is not listed fails the whole open. Output
        // format 8 replaces the choice only after the switch, so such cards still need a known
        // generation.
        int layout;
        switch (gen) {
        case KelvaneGen3:
            layout = 0;
            break;
        case KelvaneGen3Mini:
            layout = 12;
            break;
        case KelvaneGen3V7:
        case KelvaneGen4:
            layout = 18;
            break;
        default:
            print("Unknown Kelvane3=%d generation at %s:%d\n", static_cast<int>(gen), __FILE__,
                  __LINE__);
            set_error("klv3_config: unknown generation %d", static_cast<int>(gen));
            return -1;
        }
        // Cards that send scope differences fill 2^26-sample streams of
        // their own (layout 1) instead of the generation's scope buffers.
        if (p.features.output_format == 8) layout = 1;
        rc = klv3_create_data_module(path, name, layout);
        if (rc < 0) return wrap("klv3_config: %s", rc);
    }

    if (dummy_system == KelvaneReal) {
        if (!mac_given) {
            print("Warning omitting UDP (or Kelvane3mini active readout TCP) setup\n");
        } else if (mini && p.readout_mode != Klv3mRd_Passive) {
            // Each card is configured and then restarted before the next one is touched. The port
            // is the data port, one above the base port.
            for (int i = 0; i < ncards; ++i) {
                rc = klv3m_config_readout_tcp(path, i, cards[i].fem, data_port);
                if (rc >= 0) rc = klv3m_restart_readout_tcp(path, i);
                if (rc < 0) return wrap("klv3_config: %s", rc);
            }
        } else if (mini) {
            if (debug) print("Is Kelvane3mini without active readout, so no extra TCP setup\n");
        } else {
            // The data links of all cards are set up before the first histogram link. Both ends of
            // a link use the same data port, and a failure on one card ends the whole open.
            for (int i = 0; i < ncards; ++i) {
                rc = klv3_config_udp(path, i, cards[i].mac, cards[i].fem10g, data_port,
                                     cards[i].host10g, data_port, disable_udp_init);
                if (rc < 0) return wrap("klv3_config: %s", rc);
            }
            // The order of the ends is reversed here: this call takes the host's address first and
            // the card's second, where klv3_config_udp takes the card's first. Both are plain
            // texts, so the compiler would not notice a swap.
            for (int i = 0; i < ncards; ++i) {
                rc = klv3_config_histogram_udp(path, i, cards[i].host10g, data_port,
                                               cards[i].fem10g, data_port, disable_udp_init);
                if (rc < 0) return wrap("klv3_config: %s", rc);
            }
            // Receive buffers as large as the system allows, so that a scope
            // transfer or a burst of events finds room without the operator
            // sizing them first.
            rc = klv3_size_udp_buffers(path);
            if (rc < 0) return wrap("klv3_config: %s", rc);
        }
    }

    // Progress is created only when the variable is set. Base 0 lets strtol read "0x10" as 16 and
    // "010" as 8; a text without a number gives 0, which is below 1 and becomes 2.
    if (const char *env = std::getenv("KLV3PROGRESS")) {
        long chunks = std::strtol(env, nullptr, 0);
        if (chunks < 1) {
            chunks = 2;
            print("Cannot read number of chunks from enviroment variable KLV3PROGRESS=%s, using "
                  "default %d\n",
                  env, static_cast<int>(chunks));
        }
        rc = klv3_progess_create(path, static_cast<int>(chunks));
        if (rc < 0) return wrap("klv3_config: %s", rc);
    }
    return path;
}

} // namespace

// Checks the request, derives the addresses of each card, opens the connections and hands the new
// path to configure_path. Nothing is open before klv3_config_tcp, so the earlier failures simply
// return, while a later one must close the path. ncards must be at least 1 on entry, which
// klv3_config_init ensures. The request is not remembered here; that is left to klv3_config_init
// as well.
int klv3_do_config(int ncards, int num_tf, const char *baseIPaddress, int basePort,
                   const char *baseMACaddress, int num_chan, int create_module, const char *modname,
                   int debug, int card_index, int do_init, int disable_udp_init,
                   Klv3mReadoutMode klv3m_readout, KelvaneDummy dummy_system) {
    // A note an earlier call left on this thread is not this one's.
    (void)klv3::take_unfit_module_note();
    // The data port is the base port plus one and must fit into 65535, hence the limit of 65534. A
    // base port below 1 takes the default 30123, which makes the data port 30124.
    if (basePort > 65534) {
        set_error("klv3_config: base port %d is out of range 1 to 65534", basePort);
        return -1;
    }
    const int port = basePort < 1 ? defaultBasePort : basePort;
    const int data_port = port + 1;
    if (num_chan < 1) num_chan = defaultNumChan;
    if (card_index == -1) card_index = 0;

    const char *ip_text = baseIPaddress && *baseIPaddress ? baseIPaddress : defaultBaseIPaddress;
    const bool mac_text_given = baseMACaddress && *baseMACaddress;
    const char *mac_text = mac_text_given ? baseMACaddress : defaultBaseMACaddress;
    int ip[4], mac[6];
    int bad = 0;
    long bad_value = 0;
    if (!parse_dotted(ip_text, 4, ip, bad, bad_value)) {
        if (bad)
            set_error("klv3_config: base IP address '%s': number %d is %ld, outside 0..255",
                      ip_text, bad, bad_value);
        else
            set_error("klv3_config: base IP address '%s' is not four dotted numbers", ip_text);
        return -1;
    }
    if (!parse_dotted(mac_text, 6, mac, bad, bad_value)) {
        if (bad)
            set_error("klv3_config: base MAC address '%s': number %d is %ld, outside 0..255",
                      mac_text, bad, bad_value);
        else
            set_error("klv3_config: base MAC address '%s' is not six dotted numbers", mac_text);
        return -1;
    }
    // A missing or empty MAC text takes the default, whose first field is 2, so it counts as
    // given. Only a text with six zero fields leaves this false, and configure_path then skips the
    // data link set-up.
    bool mac_given = false;
    for (int b : mac) mac_given = mac_given || b != 0;

    // The sum is formed in 64 bits, so a huge index or count cannot overflow and slip past the
    // limit.
    if (card_index < 0 || std::int64_t{card_index} + ncards > kLastCard + 1) {
        set_error("klv3_config: starting card %d + ncards %d is out of range 0 to %d", card_index,
                  ncards, kLastCard);
        return -1;
    }

    std::vector<CardAddresses> cards(static_cast<std::size_t>(ncards));
    // Filled with zeros, so the copy of the bare characters below leaves each name terminated.
    std::vector<char> hosts(static_cast<std::size_t>(ncards) * kHostNameSize, '\0');
    for (int i = 0; i < ncards; ++i) {
        CardAddresses &c = cards[static_cast<std::size_t>(i)];
        const int k = card_index + i;
        std::snprintf(c.fem, sizeof c.fem, "%d.%d.%d.%d", ip[0], ip[1], ip[2],
                      (ip[3] + card_index + 1 + i) % 256);
        std::snprintf(c.host10g, sizeof c.host10g, "%d.%d.%d.%d", ip[0], ip[1], ip[2],
                      (ip[3] + 64 + 4 * k) % 256);
        std::snprintf(c.fem10g, sizeof c.fem10g, "%d.%d.%d.%d", ip[0], ip[1], ip[2],
                      (ip[3] + 65 + 4 * k) % 256);
        // Decimal fields, as every reader of dotted texts parses them.
        std::snprintf(c.mac, sizeof c.mac, "%d.%d.%d.%d.%d.%d", mac[0], mac[1], mac[2], mac[3],
                      mac[4], (2 * k) % 256);
        std::memcpy(&hosts[static_cast<std::size_t>(i) * kHostNameSize], c.fem, std::strlen(c.fem));
        if (debug) {
            print("kelvane3_config: Card %d\n", i);
            print("kelvane3_config: host10GigeIPaddress %s\n", c.host10g);
            print("kelvane3_config: femIPaddress %s\n", c.fem);
            print("kelvane3_config: fem10GigeIPaddress %s\n", c.fem10g);
            print("kelvane3_config: femMACaddress %s\n", c.mac);
        }
    }

    // The first card's number is part of both names, so systems that start at different cards get
    // different default module names.
    char scope_name[32], scaler_name[32];
    std::snprintf(scope_name, sizeof scope_name, "klv3_scope%d", card_index);
    std::snprintf(scaler_name, sizeof scaler_name, "klv3_scalers%d", card_index);
    if (debug) {
        print("kelvane3_config: 1GigePort %d\n", port);
        print("kelvane3_config: 10GigePort %d\n", data_port);
        print("kelvane3_config: nchan %d\n", num_chan);
        print("kelvane3_config: scope module name %s\n",
              modname && *modname ? modname : scope_name);
    }

    // Another user's modules of this system (an earlier server run as
    // root): this one could link some and count into their old contents,
    // and could not remove them.  Nothing is opened until they have gone.
    if (const std::string refusal = klv3::foreign_modules_refusal(
            card_index, klv3::foreign_system_modules(card_index, modname));
        !refusal.empty()) {
        // Passed as an argument and not as the format, so a percent sign in a module name stays
        // plain text.
        set_error("%s", refusal.c_str());
        return -1;
    }

    const int path = klv3_config_tcp(hosts.data(), port, ncards, num_chan, debug, dummy_system);
    if (path < 0) return wrap("klv3_config: %s", path);

    KLV3Path &p = Klv3Sys[path];
    // Both the path and each card record carry the first card's number. The addresses go into the
    // card records before configure_path sets up the links; for a single card the two records are
    // the same one.
    p.startingCard = card_index;
    for (int i = 0; i < ncards; ++i) {
        KLV3Path *l = leaf_of(p, i);
        if (!l) continue;
        const CardAddresses &c = cards[static_cast<std::size_t>(i)];
        l->startingCard = card_index;
        std::snprintf(l->host10GIPaddr, sizeof l->host10GIPaddr, "%s", c.host10g);
        std::snprintf(l->fem10GIPaddr, sizeof l->fem10GIPaddr, "%s", c.fem10g);
        std::snprintf(l->femMACaddr, sizeof l->femMACaddr, "%s", c.mac);
    }

    int rc = configure_path(path, ncards, num_tf, mac_given, create_module, modname, scope_name,
                            scaler_name, debug, do_init, disable_udp_init, klv3m_readout,
                            dummy_system, data_port, cards);
    if (rc < 0) {
        // Nothing of a half-built system stays behind: threads, sockets,
        // connections and the modules it created go, and the same request
        // can be made again.
        std::string why = klv3::error_text();
        klv3_close(path, Klv3UnlinkCreated);
        // Modules of an earlier run that do not fit (another preset or
        // number of cards) are named, all of them, with the one command
        // that removes them.
        if (klv3::take_unfit_module_note())
            why = klv3::unfit_modules_refusal(why, card_index,
                                              klv3::system_module_paths(card_index, modname));
        set_error("%s", why.c_str());
        return rc;
    }
    return path;
}

namespace {

// Brings the real cards of path `path` to their working state: with
// `do_init` (its low half) their registers, memories and run format set
// anew, else their format read back; then the firmware scalers when the
// cards count them.  Returns the path, negative on a failure.
int init_cards(int path, int do_init, bool reused, int debug) {
    KLV3Path &p = Klv3Sys[path];
    int rc = 0;
    // Only the low 16 bits ask for initialisation. A value with nothing but high bits set, such as
    // 0x10000, takes the branch that reads the format back.
    if ((do_init & 0xffff) != 0) {
        print("Initialising hardware registers");
        rc = klv3_register_init(path, -1);
        if (rc >= 0) rc = klv3_glob_register_init(path, -1);
        if (rc >= 0) {
            print("Initialising hardware BRAM");
            rc = klv3_bram_init(path, -1, -1, 1.0);
        }
        if (rc < 0) return wrap("klv3_config: %s", rc);
        // A new path had its memory laid out in configure_path moments ago. A reused one skipped
        // that function, so the layout is set here, before the run format. As there, any non-zero
        // result is a failure.
        if (reused) {
            rc = klv3_dma_config_memory_int(path, -1, 0x1c000, 0, 1);
            if (rc != 0) {
                std::string inner = klv3::error_text();
                set_error("klv3_dma_config_memory_int: %s : returns %d", inner.c_str(), rc);
                return refused(rc);
            }
        }
        if (debug > 0) print("Setting default format_run");
        rc = klv3_format_run(path, -1, 0, 0, 0, 0, 0, 12);
        if (rc < 0) return wrap("klv3_config: %s", rc);
        print("config with init: After klv3_format_run, mem_layout = %08X, numtf_hist=%d, "
              "scaler_num_tf=%d, scaler_num_tf_fw=%d\n",
              static_cast<unsigned>(p.mem_layout), static_cast<int>(p.hist_frames_num_tf),
              static_cast<int>(p.scaler_num_tf), static_cast<int>(p.scaler_num_tf_fw));
    } else {
        klv3_read_format(path, -1, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        print("config no init: After klv3_format_run, mem_layout = %08X, numtf_hist=%d, "
              "scaler_num_tf=%d, scaler_num_tf_fw=%d\n",
              static_cast<unsigned>(p.mem_layout), static_cast<int>(p.hist_frames_num_tf),
              static_cast<int>(p.scaler_num_tf), static_cast<int>(p.scaler_num_tf_fw));
    }
    if (!p.features.soft_scalers) {
        if (debug > 0) print("Configuring Firmware scalars");
        rc = klv3_config_scaler(path);
        if (rc < 0) return wrap("klv3_config: %s", rc);
    }
    p.debug_tf = -1;
    if (debug >= 2) print("Returning path %d\n", path);
    return path;
}

} // namespace

// A request identical to a saved one reuses its path; one that merely shares cards with a saved
// one is refused; otherwise the system is opened and remembered. Real cards are then initialised
// or read back in both remaining cases, so repeating a request with initialisation resets the
// hardware again. Returns the path or a negative code.
int klv3_config_init(int ncards, int num_tf, const char *baseIPaddress, int basePort,
                     const char *baseMACaddress, int num_chan, int create_module,
                     const char *modname, int debug, int card_index, int do_init,
                     Klv3mReadoutMode klv3m_readout, KelvaneDummy dummy_system) {
    // A new library call: the reason an earlier call's card gave is not
    // this one's.
    klv3::clear_transport_reason();
    print("debug level %d, dummy_system=%d\n", debug, static_cast<int>(dummy_system));
    // Zero marks a free table entry, so a count of 0 must not reach the matching loop, where it
    // could pass for an empty slot.
    if (ncards < 1) {
        set_error("klv3_config: invalid number of ncards=%d", ncards);
        return -1;
    }
    struct Limit {
        const char *what, *text;
        std::size_t max;
    };
    // Each limit is below the size of its array in the saved entry, so no text is cut when stored.
    // A shortened copy would no longer equal the same request made again, which would then be
    // refused as a conflict. Null texts are allowed and skipped.
    for (const Limit &l : {Limit{"base IP address", baseIPaddress, kMaxIP},
                           Limit{"base MAC address", baseMACaddress, kMaxMAC},
                           Limit{"module name", modname, kMaxModname}}) {
        if (l.text && std::strlen(l.text) > l.max) {
            set_error("klv3_config: %s '%s' is longer than %zu characters", l.what, l.text, l.max);
            return -1;
        }
    }

    int path = -1;
    // Requests are compared as written, before defaults are filled in. Base port 0 and 30123 open
    // the same ports, yet they do not match, and the second request is refused below as an
    // overlap.
    for (Kelvane3SavedConfig &e : kelvane3_saved_config) {
        if (e.ncards == ncards && e.num_tf == num_tf && same_text(e.baseIPaddress, baseIPaddress) &&
            e.basePort == basePort && same_text(e.baseMACaddress, baseMACaddress) &&
            e.nchan == num_chan && e.createModule == create_module &&
            same_text(e.modname, modname) && e.card_index == card_index &&
            e.dummy_system == dummy_system) {
            // The debug level is not part of the match, so repeating a request is a way to change
            // it. It takes effect even when the readout mode then refuses the call.
            set_path_debug(Klv3Sys[e.path], debug);
            // Compared apart from the match so that a different mode gets its own message. Both
            // sides are the modes asked for, not the one the cards ended up with: a saved
            // automatic request and a later explicit one differ even if they lead to the same
            // mode.
            if (e.req_readout_mode != klv3m_readout) {
                set_error("klv3_config: Cannot change readoutmode of Kelvane3mini. previous=%d, "
                          "requested=%d Please restart application (kelvane3.server)",
                          static_cast<int>(e.req_readout_mode), static_cast<int>(klv3m_readout));
                return -1;
            }
            path = e.path;
            break;
        }
    }
    const bool reused = path >= 0;
    // Lost connections are restored before the features are read again further down, because that
    // step addresses the cards.
    if (reused && reconnect_lost_cards(path) != 0) return -1;

    if (!reused) {
        // Card ranges are compared in 64 bits: index + count may lie beyond
        // any int.
        const std::int64_t k = card_index == -1 ? 0 : card_index;
        for (const Kelvane3SavedConfig &e : kelvane3_saved_config) {
            if (e.ncards == 0) continue;
            const std::int64_t K = e.card_index == -1 ? 0 : e.card_index;
            // Ranges are half-open. With cards 0 and 1 saved, a request for card 1 overlaps (1 + 1
            // > 0 and 1 < 2), while one starting at card 2 does not (2 < 2 is false). An index of
            // -1 counts as 0 on both sides.
            if (k + ncards > K && k < K + e.ncards) {
                // Cards stay with the system that opened them until the
                // server ends: say what differs and the way on.
                const std::string what =
                    differences(e, ncards, num_tf, baseIPaddress, basePort, baseMACaddress,
                                num_chan, create_module, modname, card_index, dummy_system);
                set_error("klv3_config: card index=%d and ncards=%d conflicts with saved card "
                          "index=%d, ncards=%d (path %d; this request differs in %s); to open "
                          "these cards otherwise, end the server with 'shutdown' and start it "
                          "again",
                          card_index, ncards, e.card_index, e.ncards, e.path, what.c_str());
                return -1;
            }
            if (debug >= 2) {
                if (k + ncards <= K)
                    print("OK: card index+ncards-1 %lld is less than saved card index %lld\n",
                          static_cast<long long>(k + ncards - 1), static_cast<long long>(K));
                else
                    print("OK: card index %lld is greater than saved card index+saved ncards-1 "
                          "%lld\n",
                          static_cast<long long>(k), static_cast<long long>(K + e.ncards - 1));
            }
        }
        // A free slot is looked for before anything is opened, so a full table is reported without
        // touching the hardware.
        Kelvane3SavedConfig *slot = nullptr;
        for (Kelvane3SavedConfig &e : kelvane3_saved_config)
            if (e.ncards == 0) {
                slot = &e;
                break;
            }
        if (!slot) {
            set_error("klv3_config: Reached maximum number of configs");
            return -1;
        }
        // do_init carries two things: the low 16 bits ask for initialisation and the rest goes on
        // as disable_udp_init. 0x10001 is passed as 1 and 0x10000. A failed open leaves the slot
        // free.
        path = klv3_do_config(ncards, num_tf, baseIPaddress, basePort, baseMACaddress, num_chan,
                              create_module, modname, debug, card_index, do_init & 0xffff,
                              do_init & ~0xffff, klv3m_readout, dummy_system);
        if (path < 0) return path;
        Kelvane3SavedConfig &e = *slot;
        // Cleared first, then filled with the arguments as given, which is what the matching loop
        // compares. The entry is made before init_cards runs, so if that fails the path stays open
        // and remembered, and the same request reuses it and tries again.
        e = Kelvane3SavedConfig{};
        e.ncards = ncards;
        e.num_tf = num_tf;
        std::snprintf(e.baseIPaddress, sizeof e.baseIPaddress, "%s",
                      baseIPaddress ? baseIPaddress : "");
        e.basePort = basePort;
        std::snprintf(e.baseMACaddress, sizeof e.baseMACaddress, "%s",
                      baseMACaddress ? baseMACaddress : "");
        e.nchan = num_chan;
        e.createModule = create_module;
        std::snprintf(e.modname, sizeof e.modname, "%s", modname ? modname : "");
        e.debug = debug;
        e.card_index = card_index;
        e.path = path;
        e.req_readout_mode = klv3m_readout;
        e.dummy_system = dummy_system;
    }

    if (reused) {
        // The cards' firmware may have changed since the path was made.
        if (const int rc = klv3_features_unpack(path, -1); rc < 0)
            return wrap("klv3_config: %s", rc);
    }
    KLV3Path &p = Klv3Sys[path];
    const KelvaneGeneration gen = p.features.generation;
    if (gen == KelvaneGen3 || gen == KelvaneGen3Mini) p.sync_mode = 1;
    // A hardware-free system has no registers or run format to set, so it ends here, for new and
    // reused paths alike.
    if (dummy_system != KelvaneReal) {
        p.debug_tf = -1;
        return path;
    }

    const int rc = init_cards(path, do_init, reused, debug);
    // The same configuration again starts the receive threads that ended
    // on an error, once their modules are whole.
    if (rc >= 0 && reused && klv3_histogram_restart_failed_threads("klv3_config", path, -1) != 0)
        return -1;
    return rc;
}

// The usual way in: real cards, normal initialisation and automatic readout mode, with the rest
// handled by klv3_config_init.
int klv3_config(int ncards, int num_tf, const char *baseIPaddress, int basePort,
                const char *baseMACaddress, int num_chan, int create_module, const char *modname,
                int debug, int card_index) {
    return klv3_config_init(ncards, num_tf, baseIPaddress, basePort, baseMACaddress, num_chan,
                            create_module, modname, debug, card_index, Klv3Init_Normal,
                            Klv3mRd_Auto, KelvaneReal);
}

// Afterwards the same request opens the system anew instead of returning a closed path, and its
// cards no longer block other requests. The test on ncards passes over free entries, whose zeroed
// path would otherwise look like path 0.
void klv3::forget_saved_configs(int path) {
    for (Kelvane3SavedConfig &e : kelvane3_saved_config)
        if (e.ncards != 0 && e.path == path) e = Kelvane3SavedConfig{};
}
