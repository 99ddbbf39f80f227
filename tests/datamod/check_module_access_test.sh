#!/usr/bin/env bash
# scripts/check-module-access passes on the tree as it is, and fails, naming
# the file and line of each, once raw reads of a module are added: to a
# sink, to a calibration accumulator run for every event, and to vyld's
# module images (no file is excepted), and inside the data-module layer
# outside its guard: header fields read in place, the raw
# data or base of a module view, and a module's address made into a pointer
# to its bytes.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-module-access
expect_pass scripts/check-module-access "$work"

raw_reads=(
    'static int raw_x(void *m) { return static_cast<mod_header *>(m)->num_x; }'
    'static int raw_c_cast(const void *m) { return ((const MOD_IMAGE *)m)->num_x; }'
    'static bool raw_kind(void *m) { return mod_kind(m) == 1; }'
    'static void *raw_at(void *m) { return vy_get_ptr(m, 0, 0, 0); }'
    'static double *raw_data(void *m) { return reinterpret_cast<double *>(static_cast<char *>(m) + MOD_HEADER_SIZE); }'
    'static ko::mapping raw_map(int fd) { return ko::mapping::map_shared(fd, 4096, PROT_READ); }'
    'struct RawHandle { MOD_IMAGE3D *mod = nullptr; int n() const { return mod->num_t; } };'
    '        *static_cast<float *>(vy_get_ptr(m, 0, 1, 0)) = 0; // a line that starts with a dereference'
    'static const void *raw_view(const ko::module::ModView &view) { return view.data; }'
    'static std::optional<ko::module::ModView> kept; static void *raw_kept() { return kept->base; }'
    'static char *raw_base(void *mod) { return static_cast<char *>(mod) + 360; }'
    'static float raw_link(const ModuleLink &l) { return reinterpret_cast<const float *>(l.mod())[90]; }'
)
for file in src/unified/sinks/sink_hmodule.cpp src/calib/common/calib_accum.cpp \
    src/vyld/store/mod_image.cpp; do
    plant_each "$file" "${raw_reads[@]}"
    expect_failure "raw reads added to $file" scripts/check-module-access "$work"
    restore "$file"
done

# The hardware library's pointers into its modules and the headers that
# declare them, refused outside it (a scope command, a calibration, vyld's
# scope view) and let through inside it (the readout threads keep their
# own guards).
scope_reads=(
    'static std::uint16_t *raw_stream(KLV3ScopeModule *m) { return klv3_scope_mod_get_ptr(m, 0, 0); }'
    'static void *raw_elem(void *m) { return klv3_mod_get_ptr(m, 0, 0, 0); }'
    'static int raw_marks(KLV3ScopeModule *m, std::uint16_t **d) { return klv3_scope_stream_details(m, 0, 0, nullptr, nullptr, d, nullptr, nullptr, nullptr); }'
    'static int raw_num_t(KLV3ScopeModule *const scope) { return scope->num_t; }'
    'static int raw_field(KLV3ScopeModule *m) { int n; std::memcpy(&n, reinterpret_cast<const char *>(m) + offsetof(klv3_scope_module_head, num_t), 4); return n; }'
    '#include "klv3/scope/kelvane3_scope_raw.h"'
    '#include "klv3/system/kelvane3_mod_raw.h"'
)
for file in src/koserver/klv3cmd/scope/scope_search.cpp src/calib/servo/servo_tail.cpp \
    src/vyld/views/klv3/scope_view.cpp; do
    plant_each "$file" "${scope_reads[@]}"
    expect_failure "scope module pointers added to $file" scripts/check-module-access "$work"
    restore "$file"
done
file=src/klv3/readout/kelvane3_hist_threads.cpp
printf '%s\n' "${scope_reads[0]}" >>"$work/$file"
expect_pass scripts/check-module-access "$work"

# The display program keeps no module address: its records hold a
# datamod::ModuleRef.  An address kept in a record, a variable or a
# parameter is refused there (and only there).
kept_addresses=(
    'struct KeptAddress { void *mod; int x; };'
    'static mh_data *acorr_mod = nullptr;'
    'static bool same_module(const IMAGE *img, const void *const mod) { return img->img_priv.mod.mod == mod; }'
)
for file in src/vyld/store/image.h src/vyld/shell/mod_commands.cpp; do
    plant_each "$file" "${kept_addresses[@]}"
    expect_failure "module addresses kept in $file" scripts/check-module-access "$work"
    restore "$file"
done

# Inside the layer, a header is read from a copy and written under the
# guard: a cast outside a guarded() body fails; one inside it, and a typed
# handle returned, pass.
file=src/datamod/mod_header.cpp
plant "$file" yes <<'CODE'
int raw_layer_x(const void *mod) { return static_cast<const mod_header *>(mod)->num_x; }
CODE
plant "$file" no <<'CODE'
std::string layer_write(void *mod) {
    return guarded(mod, 0, MOD_HEADER_SIZE, [&] {
        static_cast<mod_header *>(mod)->num_x = 1;
    });
}
MOD_IMAGE *layer_handle(void *mod) {
    return static_cast<MOD_IMAGE *>(mod);
}
CODE
expect_failure "a header read in place inside the layer" scripts/check-module-access "$work"
count=$(grep -c 'outside a guarded() body' <<<"$out")
((count == 1)) || fail_test "the check names $count casts in the layer, not 1"
restore "$file"

echo "check-module-access: passes on the tree, fails on each raw read added"
