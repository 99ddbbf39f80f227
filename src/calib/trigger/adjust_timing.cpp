// Trigger-B timing adjustment from averaged events.

#include "calib/trigger/adjust_timing.h"

#include "calib/common/calib_common.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace calib {

namespace {

constexpr std::size_t kRootMax = 100;
constexpr int kAveRows = 12;

// Source row of the analogue edges: row 0, or row 5 = row 0 less a line
// fitted to the baseline before the edge (row 4).  False after an error
// that ends the command.
bool source_row(int cn, int ch, const std::string &name, MOD_IMAGE *ave, int fit_ramp,
                int cfd_start, std::span<double> &S) {
    S = module_row(ave, 0);
    if (fit_ramp < 1) return true;
    if (fit_ramp > cfd_start) {
        sv_printf(cn,
                  "# WARNING: On Channel %d, fit_ramp=%d > cfd_start=%d, run with longer pre or "
                  "shorted fit-ramp\n",
                  ch, fit_ramp, cfd_start);
        return true;
    }
    const int n = static_cast<int>(S.size());
    const int p = first_above(S, 0.5 * S[S.size() - 1]);
    if (n / 4 >= p - 24) {
        sv_printf(cn,
                  "# WARNING: Channel %d: Rising edge position %d is very early, leave too little "
                  "space for fit ramp\n",
                  ch, p);
        return true;
    }
    int fit_end = fit_ramp;
    if (fit_ramp >= p - 24) {
        fit_end = p - 25;
        sv_printf(cn, "# Note Channel %d: Early event position %d, so shortening fit ramp to %d\n",
                  ch, p, fit_end);
    }
    if (!run_line_fit(cn, name, 0, fit_end, 0, 4)) return false;
    const std::span<const double> r0 = module_row(ave, 0), r4 = module_row(ave, 4);
    const std::span<double> r5 = module_row(ave, 5);
    for (int x = 0; x < n; ++x) r5[x] = r0[x] - r4[x];
    // The residual's mean over the baseline well before the fit end.
    if (fit_ramp - 10 >= 11) {
        const int m = std::min(fit_ramp - 10, n);
        double sum = 0;
        for (int x = 0; x < m; ++x) sum += r5[x];
        const double mean = sum / m;
        for (double &v : r5) v -= mean;
    }
    S = r5;
    return true;
}

} // namespace

int adjust_trigger_b_timing(int cn, int path, const std::string &average_root,
                            const std::string &results, const TriggerBTiming &q,
                            const TriggerEngines &engines) {
    const int N = klv3_get_num_chan(path);
    if (N < 0) {
        sv_printf(cn, "! ERROR : %s\n", klv3_get_error_message());
        return -1;
    }
    int first = 0, last = N - 1;
    if (q.chan) first = last = *q.chan;
    if (q.first) first = *q.first;
    if (q.last) last = *q.last;
    if (first < 0 || first > last || last >= N) {
        sv_printf(cn, "! ERROR: Please specify valid channel range in 0..%d not %d to %d\n", N - 1,
                  first, last);
        return -1;
    }
    if (average_root.empty()) {
        sv_printf(cn, "! Cannot Accept zero length ave module name length\n");
        return -1;
    }
    std::string root = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root.size() > 1 && root.back() == '_') root.pop_back();

    const double sig_first = q.sig_first_thres.value_or(q.vortex ? 0.03 : 0.005);
    const double sig_last = q.sig_last_thres.value_or(q.vortex ? 0.9 : 0.95);
    const int cfd_first_offset = q.cfd_first_offset.value_or(q.vortex ? 0 : -1);
    const int otd_first_offset = q.otd_first_offset.value_or(q.vortex ? 1 : 2);

    ModuleLinks links;
    MOD_IMAGE *res = links.make(cn, results, N, kTimingRows, "Chan", "Function", 0);
    if (!res) return -1;
    clear_mod(res);
    auto put = [&](int ch, int row, int v) {
        *static_cast<std::int32_t *>(vy_get_ptr(res, ch, row, 0)) = v;
    };

    for (int ch = first; ch <= last; ++ch) {
        Kelvane3_TriggerB t{};
        if (klv3_get_trigger_b(path, ch, &t) != 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d\n", ch);
            return -1;
        }
        const std::string name = format("%s_%02d", root.c_str(), ch);
        auto *ave = static_cast<MOD_IMAGE *>(links.link(name));
        if (!ave) {
            sv_printf(cn, "! Cannot link to data module %s\n", name.c_str());
            return -1;
        }
        if (static_cast<int>(ave->num_y) != kAveRows || ave->data_type != DATA_DOUBLE ||
            ave->num_x < 1) {
            sv_printf(cn, "! ERROR: Module for channel %d has wrong num_y=%d or data type %d\n", ch,
                      static_cast<int>(ave->num_y), static_cast<int>(ave->data_type));
            return -1;
        }
        const int n = static_cast<int>(ave->num_x);
        const std::span<const double> otd = module_row(ave, 1), cfd = module_row(ave, 2),
                                      servo = module_row(ave, 3);

        const int cfd_start = first_at_or_above(cfd, q.cfd_first_thres);
        if (cfd_start >= n) {
            sv_printf(cn, "! ERROR: Missing CFD signal on channel %d, skipping\n", ch);
            continue;
        }
        const int cfd_end = last_at_or_above(cfd, q.cfd_last_thres);
        const int cfd_timeout = last_at_or_above(cfd, 0.01);

        std::span<double> S;
        if (!source_row(cn, ch, name, ave, q.fit_ramp, cfd_start, S)) return -1;
        const double F = S[S.size() - 1];
        const int s0 = first_at_or_above(S, sig_first * F);
        const int s1 = first_above(S, sig_last * F) - 1;

        const bool vary = t.enb_variable_width != 0;
        const double otd_end_thres =
            q.otd_last_thres && *q.otd_last_thres > 0 ? *q.otd_last_thres : (vary ? 0.5 : 0.05);
        const int otd_last_offset = q.otd_last_offset.value_or(vary ? 0 : -1);
        const int otd_start = first_at_or_above(otd, q.otd_first_thres);
        if (otd_start >= n) {
            sv_printf(cn, "! ERROR: Missing OTD signal on channel %d, skipping\n", ch);
            continue;
        }
        const int otd_end = last_at_or_above(otd, otd_end_thres);
        const int servo_start = first_at_or_above(servo, q.otd_first_thres);
        const int servo_end = last_at_or_above(servo, otd_end_thres);

        const int otd_len = otd_end + 1 - otd_start, cfd_len = cfd_end + 1 - cfd_start,
                  servo_len = servo_end + 1 - servo_start;
        const int values[kTimingRows] = {s0,          s1,      otd_start,   otd_end,
                                         cfd_start,   cfd_end, servo_start, servo_end,
                                         s1 + 1 - s0, otd_len, cfd_len,     servo_len};
        for (int r = 0; r < kTimingRows; ++r) put(ch, r, values[r]);

        // Required positions; the OTD and servo changes are measured against
        // the CFD signal as it stands after its own change.
        const int cs = s0 + cfd_first_offset, ce = s1 + q.cfd_last_offset;
        const int dcs = cs - cfd_start, dce = ce - cfd_end;
        const int otd_first_change = otd_first_offset + cfd_start - otd_start;
        const int otd_last_change = otd_last_offset + ce - otd_end - dcs;
        int servo_first_change = q.otd_servo_first + cfd_start - servo_start;
        int servo_last_change = q.otd_servo_last + ce - servo_end - dcs;
        if (otd_len < 3)
            sv_printf(cn,
                      "# Warning: OTD event signal length on channel %d is very small, %d, check "
                      "length after adjustment\n",
                      ch, otd_len);
        if (t.enb_fast_otd) {
            int adjust = INT_MIN;
            kelvane3_adjust_fast_align(cn, path, ch, t, ave, q.check, &adjust, engines.b);
            if (adjust == INT_MIN) return -1; // the firmware limits could not be read
            servo_first_change += adjust;
            servo_last_change += adjust;
        }
        int min_width = 0;
        if (q.min_width)
            min_width = std::clamp((s1 + 1 - s0) + q.cfd_last_offset + q.otd_servo_last -
                                       cfd_first_offset - q.otd_servo_first + q.min_width_offset,
                                   1, 127);
        if (!q.check) {
            // The engines print their own notes; their results are not checked.
            engines.b(cn, path, ch, kTrigBCfdWindow, dcs, 0, dce);
            engines.b(cn, path, ch, kTrigBOtdStart, otd_first_change, otd_len, 0);
            engines.b(cn, path, ch, kTrigBOtdStop, otd_last_change, otd_len - otd_first_change, 0);
            if (vary)
                engines.b(cn, path, ch, kTrigBCfdWidth, dce + (cfd_timeout - cfd_start) + 4 - dcs,
                          0, 0);
            engines.c(cn, path, ch, kTrigCOtdStart, servo_first_change, servo_len, 0);
            engines.c(cn, path, ch, kTrigCOtdStop, servo_last_change,
                      servo_len - servo_first_change, 0);
            if (q.min_width) engines.c(cn, path, ch, kTrigCMinWidth, min_width, 0, 0);
        }
        sv_printf(cn,
                  "# Chan %d Changes: CFD First=%d, CFD Last=%d, OTD First=%d, OTD Last=%d, OTD "
                  "Servo First=%d, Last=%d, min_width=%d\n",
                  ch, dcs, dce, otd_first_change, otd_last_change, servo_first_change,
                  servo_last_change, min_width);
    }
    return 0;
}

} // namespace calib
