#pragma once
// Opening a whole system: per-card addresses, connections, features, Mini
// readout mode, data modules, memory layout, data links and progress; the
// remembered open requests that make a repeated identical request return
// the same path.

#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"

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
std::vector<ForeignModule> foreign_system_modules(int startingCard, const char *modname);
// The objects in /dev/shm (full paths, sorted) of all the system's data
// modules, whoever owns them.
std::vector<std::string> system_module_paths(int startingCard, const char *modname);
} // namespace klv3
