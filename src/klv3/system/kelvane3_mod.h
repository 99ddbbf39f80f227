#pragma once
// The hardware library's data modules: histograms, calibration histograms,
// frame status tables and other run data live in named 2D and 3D modules in
// shared memory, so that every local process sees them by name.
//
// Both constructors link an existing module of the name when it fits (the
// size rule per dimension: n > 0 exact, n < 0 at least |n|, 0 any; the same
// data type; a 3D module with room for the labels), leaving its header and
// data as they are, or create and fill a new one.  A new module needs
// positive sizes (klv3_mkmod3d takes their absolute values) and a name that
// fits the header's title field.  On success the caller holds one link,
// whose handle goes to *mod_head when it is given; on failure no link is
// left, the result is null and the library's error text says why.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"

#include <string>
#include <vector>

// A 2D module of num_x x num_y elements (labels "X" and "Y" when none).
MOD_IMAGE *klv3_mkmod(const char *name, int num_x, int num_y, const char *x_label,
                      const char *y_label, int data_type, mh_com **mod_head);

// A 3D module of num_x x num_y x num_t elements whose rows carry the labels
// taken from `labels` until num_y are taken or a null entry is met.
MOD_IMAGE3D *klv3_mkmod3d(const char *name, int num_x, int num_y, int num_t, const char *x_label,
                          const char *y_label, const char *t_label, const char *const *labels,
                          int data_type, mh_com **mod_head);

namespace klv3 {
// A data module of this system in /dev/shm that belongs to another user
// than this process's, with its owner ("root (uid 0)").
struct ForeignModule {
    std::string path;
    std::string owner;
};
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
// A module maker of this thread found a module of its name from an earlier
// run that does not fit (another kind, size, type or layout: a system of
// another preset or number of cards made it).  Configuration takes the
// note and then names every module of the system with the one command
// that removes them all.
void note_unfit_module();
bool take_unfit_module_note();
// The refusal `why` of a configuration that met such modules, with the
// modules at `paths` (in /dev/shm) named and the command that removes them
// (`why` itself when there are none).
std::string unfit_modules_refusal(const std::string &why, int startingCard,
                                  const std::vector<std::string> &paths);
} // namespace klv3
