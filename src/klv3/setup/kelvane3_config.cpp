// Creation of a system's paths (one leaf per card, a node over several
// cards), the channels in use, and close.

#include "klv3/card/kelvane3_sys_monitor.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/setup/kelvane3_sysconfig.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

constexpr int kHostNameSize = 16;

// Card i's host name out of the caller's array of 16-character texts.
std::string host_name(const char *names, int i) {
    if (!names) return "(none)";
    // Names lie at a fixed stride of 16 characters, so card 2 starts at character 32. strnlen
    // stops at the end of the slot, so a name that fills all 16 characters needs no terminator.
    const char *s = names + std::size_t{kHostNameSize} * static_cast<std::size_t>(i);
    return std::string(s, strnlen(s, kHostNameSize));
}

// A freshly created path record: everything zero but the creation defaults.
void init_record(KLV3Path &p, int ncards, bool node, int debug, KelvaneDummy dummy) {
    // The assignment clears whatever an earlier system left in the slot. Indices, sockets and file
    // descriptors then get -1, because 0 is a usable value for each of them and the close code
    // takes a negative one as "none". The record is valid from here on, so free_path does not hand
    // out a node's slot while its leaves are being created.
    p = KLV3Path{};
    p.num_cards = ncards;
    p.type = node ? 1 : 0;
    p.valid = 1;
    p.debug = debug;
    p.clock_period = 1.25e-8;
    p.run_flags = 12;
    p.scaler_num_sub_frames = 1;
    p.dummy_system = dummy;
    for (int i = 0; i < KLV3_MAX_CARDS; ++i) p.sub_path[i] = -1;
    p.udpsock.socket = -1;
    for (Histogram &h : p.histogram) {
        h.nbins_eng = h.nbins_aux1 = h.nbins_aux2 = 1;
        h.num_sub_frames = h.ts_divide = 1;
        h.list_mode_fd = -1;
        h.udpsock.socket = -1;
        h.mutex = PTHREAD_MUTEX_INITIALIZER;
        h.tf_mutex = PTHREAD_MUTEX_INITIALIZER;
        h.tfstat_mutex = PTHREAD_MUTEX_INITIALIZER;
    }
}

// The lowest free slot wins. A node therefore normally sits below its own leaves unless lower
// slots were taken, and nothing may rely on leaves being next to each other.
int free_path(int debug) {
    for (int i = 0; i < KLV3_NUM_PATHS; ++i) {
        if (!Klv3Sys[i].valid) return i;
        if (debug >= 2) print("path %d isValid %d\n", i, Klv3Sys[i].valid);
    }
    return -1;
}

int dummy_channels(KelvaneDummy kind) {
    switch (kind) {
    case KelvaneDummy3:
        return 4;
    case KelvaneDummy3V7:
        return 12;
    case KelvaneDummy3Mini:
        return 2;
    case KelvaneDummy4:
        return 10;
    default:
        return -1;
    }
}

// Connects one card and counts its channels.  On failure the connection is
// closed again; the code is returned with the text set.
int setup_card(KLV3Path &p, const std::string &host, int femPort) {
    if (p.dummy_system != KelvaneReal) {
        // The revision is made up from the type number: type 2, for example, gives 16 * 2 - 15 =
        // 17, printed as 0x00000011. No connection is opened, so femHandle stays null for a dummy.
        p.revision = 16 * static_cast<int>(p.dummy_system) - 15;
        print("Building dummy system from type=%d, revision=0x%08X\n",
              static_cast<int>(p.dummy_system), static_cast<unsigned>(p.revision));
        int n = dummy_channels(p.dummy_system);
        if (n < 0) {
            set_error("klv3_config: Unrecognised dummy system type %d",
                      static_cast<int>(p.dummy_system));
            return -1;
        }
        return n;
    }
    // The card is reached over two consecutive port numbers, femPort and the one after it.
    FemHandle *h = kelvane3FemInitialise(host.c_str(), femPort, femPort + 1);
    if (!h) {
        const std::string why = klv3::fem::no_answer(
            "the card at " + host + ":" + std::to_string(femPort), "no connection on its ports");
        set_error("klv3_config: Cannot initialise Fem %s on port %d: %s", host.c_str(), femPort,
                  why.c_str());
        return -1;
    }
    std::uint32_t rev = 0;
    // Slot 0, region 0, word 0 is the revision. The handle goes into the record only after this
    // read succeeds, so the failure branch closes the local handle and leaves no stale pointer
    // behind.
    int rc = kelvane3FemGetInt(h, 0, 0, 0, &rev);
    if (rc < 0) {
        kelvane3FemClose(h);
        set_error("klv3_config: Cannot read revision register %d", rc);
        return rc;
    }
    p.femHandle = h;
    p.revision = static_cast<int>(rev);
    // Channel slots answer their own revision word at offset 0; the slots
    // of a card are numbered from 0 without gaps.
    const int slots = ((rev >> 12) & 0xfff) < 16 ? 9 : 16;
    // The loop stops at the first slot that does not answer or whose word 0 reads zero, which
    // makes n both the next slot and the count. The limit comes from bits 12-23 of the revision:
    // 0x0000F000 gives 15 and so 9 slots, 0x00012000 gives 18 and so 16 slots. A card on which no
    // slot answers returns 0, which is not treated as a failure here.
    int n = 0;
    for (; n < slots; ++n) {
        std::uint32_t r0 = 0, r1 = 0;
        bool ok =
            kelvane3FemGetInt(h, n, 0, 0, &r0) == 0 && kelvane3FemGetInt(h, n, 0, 1, &r1) == 0;
        if (p.debug >= 2) print("Chan %d: Rev=%08X, reg=%08X\n", n, r0, r1);
        if (!ok || r0 == 0) break;
    }
    return n;
}

int config_tcp(const char *femHostName, int femPort, int ncards, int num_chan, int debug,
               KelvaneDummy dummy_system, bool outermost);

// Creates one leaf (a system of one card, or a card of a node).
int config_leaf(int path, const std::string &host, int femPort, int num_chan, bool outermost) {
    KLV3Path &p = Klv3Sys[path];
    if (p.debug > 1) print("klv3_config: Configuring host %s on port %d\n", host.c_str(), femPort);
    // The slot counts as free while the card is being connected, so an early return needs no
    // clean-up of the flag. It becomes valid again just before the path is returned.
    p.valid = 0;
    int n = setup_card(p, host, femPort);
    if (n < 0) return n;
    p.chans_per_card = p.max_num_chan = p.num_chan = n;
    if (p.debug) print("klv3_config: Configuration found %d chans_per_card on path %d\n", n, path);
    // A card inside a node keeps its full channel count. The caller's num_chan is meant for the
    // whole system and is applied to the node by config_tcp once its cards exist.
    if (outermost) {
        int rc = klv3::set_num_chan(path, num_chan);
        if (rc != 0) {
            kelvane3FemClose(p.femHandle);
            p.femHandle = nullptr;
            return rc;
        }
    }
    p.valid = 1;
    return path;
}

// Builds a single card directly, or a node by calling itself once per card with ncards 1 and
// outermost false. That inner call cannot become a node, so the recursion is one level deep. The
// answer is the new path or a negative code with the error text set.
int config_tcp(const char *femHostName, int femPort, int ncards, int num_chan, int debug,
               KelvaneDummy dummy_system, bool outermost) {
    if (ncards > KLV3_MAX_CARDS) {
        set_error("klv3_config: Too many cards specified for system");
        return -1;
    }
    if (ncards < 1) {
        set_error("klv3_config: invalid number of ncards=%d", ncards);
        return -1;
    }
    int path = free_path(debug);
    if (path < 0) {
        set_error("klv3_config: No free path, all %d paths are in use", KLV3_NUM_PATHS);
        return -1;
    }
    const char *kind = outermost ? "node" : "leaf";
    const std::string first = host_name(femHostName, 0);
    if (debug == 1)
        print("klv3_config: Configuring %s on path %d name=%s\n", kind, path, first.c_str());
    if (debug >= 2) {
        print("klv3_config: Configuring %s on path %d\n", kind, path);
        print(" This path femHostName=%p\n", static_cast<const void *>(femHostName));
        print(" This path femHostName=%s\n", first.c_str());
        print(" Ncards=%d\n", ncards);
    }
    KLV3Path &p = Klv3Sys[path];
    // A system of one card gets no node: its leaf is also the top path, and type stays 0.
    init_record(p, ncards, outermost && ncards > 1, debug, dummy_system);
    if (ncards < 2) return config_leaf(path, first, femPort, num_chan, outermost);

    for (int i = 0; i < ncards; ++i) {
        const std::string host = host_name(femHostName, i);
        if (debug >= 2) {
            print("Calling klv3_config_tcp for card %d of %d \n", i, ncards);
            print("Top level femHostName=%p\n", static_cast<const void *>(femHostName));
            print(
                "This path femHostName=%p\n",
                static_cast<const void *>(femHostName ? femHostName + kHostNameSize * i : nullptr));
            print(".... femHostname=%s\n", host.c_str());
        }
        // The name pointer is moved on by 16 characters per card, so the inner call finds its own
        // card's name as entry 0.
        int leaf = config_tcp(femHostName ? femHostName + kHostNameSize * i : nullptr, femPort, 1,
                              num_chan, debug, dummy_system, false);
        // The text is copied first because closing the half-built node may set another one.
        // sub_path holds the leaves made so far and -1 after them, so klv3_close releases just
        // those cards.
        if (leaf < 0) {
            std::string why = klv3::error_text();
            klv3_close(path, Klv3UnlinkCreated);
            set_error("%s", why.c_str());
            return leaf;
        }
        p.sub_path[i] = leaf;
    }
    // The node has no connection of its own, so it takes the revision and the channels per card
    // from its first card before the channel count is set.
    const KLV3Path &card0 = Klv3Sys[p.sub_path[0]];
    p.revision = card0.revision;
    p.chans_per_card = card0.chans_per_card;
    int rc = klv3::set_num_chan(path, num_chan);
    if (rc != 0) {
        if (debug) print("Opening sub-path failed");
        std::string why = klv3::error_text();
        klv3_close(path, Klv3UnlinkCreated);
        set_error("%s", why.c_str());
        return rc;
    }
    return path;
}

} // namespace

int klv3_config_tcp(const char *femHostName, int femPort, int ncards, int num_chan, int debug,
                    KelvaneDummy dummy_system) {
    // A system monitor logger never reads a record while it changes.
    std::lock_guard pass(klv3::sys_log_pass_lock());
    // A failure leaves the table exactly as it was (the records of free
    // paths included).
    auto before = std::make_unique<std::array<KLV3Path, KLV3_NUM_PATHS>>();
    std::memcpy(before->data(), Klv3Sys, sizeof Klv3Sys);
    // When a card of a node fails, config_tcp calls klv3_close, which takes the lock held here a
    // second time on the same thread, so it has to be a recursive one.
    int rc = config_tcp(femHostName, femPort, ncards, num_chan, debug, dummy_system, true);
    // This puts back plain bytes and closes nothing. A failing step must therefore have released
    // its connection before it returns, since the pointer to it is overwritten here.
    if (rc < 0) std::memcpy(Klv3Sys, before->data(), sizeof Klv3Sys);
    return rc;
}

// ---------------------------------------------------------------------------
// Close

namespace {

// The descriptor is taken by reference and ends as -1 even when close reports an error, so a
// second close of the path cannot hit a number that has been reused. ENOTCONN is the ordinary
// answer of shutdown on a socket without a peer and is not reported.
void close_socket(int &fd, int path, const char *what) {
    if (fd < 0) return;
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
        print("Warning: klv3_close_leaf(path=%d), cannot shutdown socket for %s errno=%d\n", path,
              what, errno);
    if (::close(fd) != 0)
        print("Warning: klv3_close_leaf(path=%d), cannot close socket for %s, errno=%d\n", path,
              what, errno);
    fd = -1;
}

// Clears the caller's head pointer as well, which makes a repeated release do nothing. The callers
// null their data pointer first, and only when there is a head, so a data pointer without a module
// behind it is left as it is.
void release_module(mh_com *&head, int unlink_what) {
    if (head) munlink_linux(head, unlink_what);
    head = nullptr;
}

} // namespace

// Releases what one card holds: thisPath names the card, topPath the system whose generation and
// readout mode decide which mutexes exist. For a system of one card both are the same. The valid
// flag is left to klv3_close.
int klv3_close_leaf(int topPath, int thisPath, int unlink_what) {
    if (!path_in_range(topPath) || !path_in_range(thisPath)) {
        set_error("klv3_close_leaf: invalid path %d", path_in_range(topPath) ? thisPath : topPath);
        return -2;
    }
    KLV3Path &leaf = Klv3Sys[thisPath];
    for (int i = 0; i < KLV3_CHANS_PER_PATH; ++i) {
        Histogram &h = leaf.histogram[i];
        // The thread has to end first, because the file, socket, tables and modules released below
        // belong to the same channel record. Answers of 0 and 1 pass without a warning.
        if (leaf.thread_created[i]) {
            int rc = klv3::stop_channel_thread(thisPath, i);
            if (rc > 1)
                print("Warning: klv3_close_leaf(path=%d), cannot join thread for channel %d, "
                      "errno=%d\n",
                      thisPath, i, rc);
        }
        if (h.list_mode_fd >= 0) {
            ::close(h.list_mode_fd);
            h.list_mode_fd = -1;
        }
        if (h.udpsock.socket >= 0) {
            int &fd = h.udpsock.socket;
            if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
                print("Warning: klv3_close_leaf(path=%d), cannot shutdown socket for channel %d, "
                      "errno=%d\n",
                      thisPath, i, errno);
            if (::close(fd) != 0)
                print("Warning: klv3_close_leaf(path=%d), cannot close socket for channel %d, "
                      "errno=%d\n",
                      thisPath, i, errno);
            fd = -1;
        }
        // free accepts null, so a channel without tables needs no test. The pointers are cleared
        // because the record outlives this call.
        std::free(h.pileup_time_lut);
        h.pileup_time_lut = nullptr;
        std::free(h.roi_lut);
        h.roi_lut = nullptr;
        if (h.mod_head) h.module = nullptr;
        release_module(h.mod_head, unlink_what);
        if (h.calib_head) h.calib_module = nullptr;
        release_module(h.calib_head, unlink_what);
    }
    close_socket(leaf.udpsock.socket, thisPath, "scopemode");

    // The mutexes the readout set up for this card.
    const KLV3Path &top = Klv3Sys[topPath];
    auto destroy = [](Histogram &h, bool all) {
        pthread_mutex_destroy(&h.mutex);
        if (all) {
            pthread_mutex_destroy(&h.tf_mutex);
            pthread_mutex_destroy(&h.tfstat_mutex);
        }
    };
    // These three cases have to match the places where the mutexes are set up. An active Mini has
    // records 0, 1 and 15 with three mutexes each. A card in farm mode has one set per channel,
    // without the two tf mutexes when the output format is 8. Otherwise only the first channel's
    // main mutex is destroyed.
    if (top.features.generation == KelvaneGen3Mini && top.readout_mode != Klv3mRd_Passive) {
        for (int i : {0, 1, 15}) destroy(leaf.histogram[i], true);
    } else if (leaf.features.farm_mode) {
        bool all = leaf.features.output_format != 8;
        for (int i = 0; i < leaf.max_num_chan && i < KLV3_CHANS_PER_PATH; ++i)
            destroy(leaf.histogram[i], all);
    } else {
        destroy(leaf.histogram[0], false);
    }
    if (leaf.femHandle) kelvane3FemClose(leaf.femHandle);
    leaf.femHandle = nullptr;
    return 0;
}

int klv3_close(int path, int unlink_what) {
    // A system monitor logger never reads a record while it is torn down.
    std::lock_guard pass(klv3::sys_log_pass_lock());
    if (!path_in_range(path)) {
        set_error("klv3_close: Invalid Path");
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // Closing a path that is not in use succeeds, so a second close does no harm.
    if (!p.valid) return 0;
    // Histogramming is stopped on the whole system before a card is touched, since the leaves
    // below lose their connections one by one.
    if (p.dummy_system == KelvaneReal) klv3_histogram_stop(path, -1);
    // The Mini's stream threads end and their sockets close before the cards go.
    if (p.readout_mode & (Klv3mRd_SendScalars | Klv3mRd_SendHistFrames | Klv3mRd_SendHistList))
        klv3m_stop_readout(path);
    // Leaves are entered in ascending order, so the first negative entry ends the list. If card 2
    // of 4 failed to open, entries 0 and 1 are closed and the loop stops at 2.
    if (p.type == 1) {
        for (int i = 0; i < p.num_cards && i < KLV3_MAX_CARDS; ++i) {
            if (p.sub_path[i] < 0) break;
            klv3_close_leaf(path, p.sub_path[i], unlink_what);
        }
    } else {
        klv3_close_leaf(path, path, unlink_what);
    }
    // These modules belong to the top path and not to a card, so they are released once, after the
    // leaves.
    if (p.scope_head) p.scope_mod = nullptr;
    release_module(p.scope_head, unlink_what);
    if (p.scalers_mod_head) p.scalers_mod = nullptr;
    release_module(p.scalers_mod_head, unlink_what);
    if (p.tf_status_head) p.tf_status_mod = nullptr;
    release_module(p.tf_status_head, unlink_what);
    if (p.scalar_tf_status_head) p.scalar_tf_status_mod = nullptr;
    release_module(p.scalar_tf_status_head, unlink_what);
    if (p.progress_head) p.progress_mod = nullptr;
    release_module(p.progress_head, unlink_what);
    // Works by name from the starting card index, so it also removes modules that this path has
    // not attached itself.
    if (unlink_what == Klv3UnlinkAll) klv3_shm_unlink(p.startingCard);
    print("Info: klv3_close: closing top path %d\n", path);
    klv3::forget_saved_configs(path);
    // The leaf slots are given up only now, when the teardown is complete, and the node's own slot
    // last.
    if (p.type == 1)
        for (int i = 0; i < KLV3_MAX_CARDS; ++i)
            if (path_in_range(p.sub_path[i])) Klv3Sys[p.sub_path[i]].valid = 0;
    p.valid = 0;
    return 0;
}

namespace {

// Whether `name` is one of the data modules of the system whose first card
// index is startingCard: its scope module (or `scope`), scalers, frame
// status and progress modules, and the histograms of its channels.
bool system_module(std::string_view name, int startingCard, std::string_view scope) {
    const std::string s = std::to_string(startingCard);
    if (name == scope) return true;
    for (const char *root :
         {"klv3_scope", "klv3_scalers", "klv3_tf_status", "klv3_scalar_tf_status", "klv3_progress"})
        if (name == root + s) return true;
    for (const std::string &prefix : {"klv3_sys" + s + "_chan", "klv3_sys" + s + "_calib_chan"}) {
        // At least one digit must follow the prefix and nothing else may: for starting card 1,
        // klv3_sys1_chan03 matches, while klv3_sys1_chan and klv3_sys1_chan3x do not. The _chan
        // part after the number keeps klv3_sys10_chan03 out.
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        const std::string_view digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") == std::string_view::npos) return true;
    }
    return false;
}

} // namespace

namespace klv3 {

namespace {

// The system's data modules in /dev/shm, sorted by path, with their owners
// (only those of other users when `foreign_only`).
std::vector<ForeignModule> system_modules(int startingCard, const char *modname,
                                          bool foreign_only) {
    std::vector<ForeignModule> found;
    // A caller's module name replaces the default scope name; null or empty text gives klv3_scope
    // followed by the starting card.
    const std::string scope =
        modname && *modname ? std::string(modname) : "klv3_scope" + std::to_string(startingCard);
    struct CloseDir {
        void operator()(DIR *d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir("/dev/shm"));
    // A directory that cannot be opened gives an empty list, which a caller cannot tell from "no
    // modules".
    if (!dir) return found;
    const uid_t me = ::geteuid();
    while (const dirent *e = ::readdir(dir.get())) {
        if (!system_module(e->d_name, startingCard, scope)) continue;
        struct stat st {};
        // The link itself is examined and not its target. An entry that disappears between readdir
        // and this call is passed over.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (foreign_only && st.st_uid == me))
            continue;
        // The number alone is the fallback. With a known user the text becomes the name followed
        // by the number, as in "name (uid 1000)".
        std::string owner = "uid " + std::to_string(st.st_uid);
        passwd entry{}, *user = nullptr;
        std::array<char, 4096> buffer{};
        if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &user) == 0 && user)
            owner = std::string(user->pw_name) + " (" + owner + ")";
        found.push_back({std::string("/dev/shm/") + e->d_name, owner});
    }
    // readdir promises no order, so sorting is what makes the list repeatable.
    std::sort(found.begin(), found.end(),
              [](const ForeignModule &a, const ForeignModule &b) { return a.path < b.path; });
    return found;
}

} // namespace

std::vector<ForeignModule> foreign_system_modules(int startingCard, const char *modname) {
    return system_modules(startingCard, modname, true);
}

std::vector<std::string> system_module_paths(int startingCard, const char *modname) {
    std::vector<std::string> paths;
    for (ForeignModule &m : system_modules(startingCard, modname, false))
        paths.push_back(std::move(m.path));
    return paths;
}

} // namespace klv3

int klv3_shm_unlink(int startingCard) {
    // The result is ignored on purpose: the loops below try many names that need not exist.
    auto remove = [](const std::string &name) {
        ::shm_unlink(ko::datamod::object_name(name).c_str());
    };
    const std::string s = std::to_string(startingCard);
    for (const char *root :
         {"klv3_scope", "klv3_scalers", "klv3_tf_status", "klv3_scalar_tf_status", "klv3_progress"})
        remove(root + s);
    char name[64];
    for (int c = 0; c < 256; ++c) {
        std::snprintf(name, sizeof name, "klv3_sys%d_chan%02d", startingCard, c);
        remove(name);
    }
    // The padded form above writes channel 5 as chan05, and this loop covers chan5. From 10 on
    // both forms are the same text, so it can stop at 9.
    for (int c = 0; c < 10; ++c) {
        std::snprintf(name, sizeof name, "klv3_sys%d_chan%d", startingCard, c);
        remove(name);
    }
    return 0;
}
