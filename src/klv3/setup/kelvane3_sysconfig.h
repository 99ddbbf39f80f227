#pragma once
// Opening a whole system: per-card addresses, connections, features, Mini
// readout mode, data modules, memory layout, data links and progress; the
// remembered open requests that make a repeated identical request return
// the same path.

#include "klv3/system/kelvane3.h"

#include <string>
#include <vector>

struct Kelvane3SavedConfig {
    int ncards; // 0: entry free
    int num_tf;
    char baseIPaddress[18];
    int basePort;
    char baseMACaddress[20];
    int nchan;
    int createModule;
    char modname[102];
    int debug;
    int card_index;
    int path;
    Klv3mReadoutMode req_readout_mode;
    KelvaneDummy dummy_system;
};

inline constexpr int defaultBasePort = 30123;
inline constexpr const char *defaultBaseMACaddress = "02.00.00.00.00.00";
inline constexpr int defaultNumChan = -1;
// The cards' private network.
inline constexpr const char *defaultBaseIPaddress = "192.168.0.0";

int klv3_config(int ncards, int num_tf, const char *baseIPaddress, int basePort,
                const char *baseMACaddress, int num_chan, int create_module, const char *modname,
                int debug, int card_index);
int klv3_config_init(int ncards, int num_tf, const char *baseIPaddress, int basePort,
                     const char *baseMACaddress, int num_chan, int create_module,
                     const char *modname, int debug, int card_index, int do_init,
                     Klv3mReadoutMode klv3m_readout, KelvaneDummy dummy_system);
int klv3_do_config(int ncards, int num_tf, const char *baseIPaddress, int basePort,
                   const char *baseMACaddress, int num_chan, int create_module, const char *modname,
                   int debug, int card_index, int do_init, int disable_udp_init,
                   Klv3mReadoutMode klv3m_readout, KelvaneDummy dummy_system);

namespace klv3 {
// Frees every remembered request whose path is `path` (closing calls it).
void forget_saved_configs(int path);
// The objects in /dev/shm (full paths, sorted) of the data modules the
// library makes for the system whose first card index is startingCard
// (its scope module named `modname` when that is given) that belong to
// another user than this process's, with their owners ("root (uid 0)").
struct ForeignModule {
    std::string path;
    std::string owner;
};
std::vector<ForeignModule> foreign_system_modules(int startingCard, const char *modname);
// The refusal of a configuration that found such modules: every one named,
// and the one command that removes them all (empty when there are none).
std::string foreign_modules_refusal(int startingCard, const std::vector<ForeignModule> &found);
// The modules at `paths` (in /dev/shm) of the system whose first card
// index is startingCard, for a refusal: the list to show, the channels'
// histograms as ranges, and the one command that removes them all.
struct ModuleList {
    std::string list, rm;
};
ModuleList describe_system_modules(int startingCard, const std::vector<std::string> &paths);
// The refusal of a call `fn` that found this user's modules of the system
// made by an earlier run of another size: every one named, and the one
// command that removes them all (empty when there are none).
std::string wrong_size_modules_refusal(const char *fn, int startingCard,
                                       const std::vector<std::string> &paths);
} // namespace klv3
