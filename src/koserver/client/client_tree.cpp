// The `client` and `send` command tables.

#include "koserver/client/client_tree.h"

#include "client/clients.h"
#include "lang/arg_check.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <bit>
#include <chrono>
#include <ctime>
#include <thread>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

// ---- send

constexpr const char kSendArgs[] = "%s int %s double %s string %s global = %d";
// The signature that the Q_ masks below and every row of the `send` table share. Each mask is
// looked up by name at compile time, so reordering qualifiers here moves the masks with them;
// send_to's parameters must still match the leading command string.
constexpr int Q_INT = pt_qual_bit(kSendArgs, "int");
constexpr int Q_DOUBLE = pt_qual_bit(kSendArgs, "double");
constexpr int Q_STRING = pt_qual_bit(kSendArgs, "string");
constexpr int Q_GLOBAL = pt_qual_bit(kSendArgs, "global");

// One send command: the result of `command` on sub-server `target`, or kept
// in the variable the type qualifier names.
int send_to(int quals, int cn, int target, const char *command) {
    // Q_GLOBAL is left out of the mask because it only modifies where a variable is made. With
    // both int and string given, two bits remain and the call ends before anything is sent; with
    // global alone, types is 0 and the flag has no effect.
    const int types = quals & (Q_INT | Q_DOUBLE | Q_STRING);
    if (std::popcount(static_cast<unsigned>(types)) > 1) {
        sv_printf(cn, "! Please specify at most 1 data type\n");
        return -1;
    }
    const int global = (quals & Q_GLOBAL) ? 1 : 0;
    if (types == 0) return send_wait(cn, target, command);
    if (types == Q_INT) {
        // The name is copied out of the shared Qualifier table before the wait, so that storing
        // the result does not depend on the table staying unchanged meanwhile.
        const std::string name = Qualifier[pt_qual_index(kSendArgs, "int")].StringArg;
        const int r = send_wait(cn, target, command);
        // The variable is made only after the reply. A null here therefore returns -1 although the
        // command has already been sent.
        Variable *v = make_variable(cn, name, global);
        if (!v) return -1;
        v->type = vt_int;
        v->IntVar = r;
        // The variable holds -1 either way; a sub-server that could not be
        // reached is also the command's failure (its own -1 is a result).
        return r < 0 && !client_connected(target) ? -1 : 0;
    }
    if (types == Q_DOUBLE) {
        const std::string name = Qualifier[pt_qual_index(kSendArgs, "double")].StringArg;
        double d = 0.0;
        // Value and status travel separately here, so a negative reply such as -2.5 is stored like
        // any other. On failure no variable is made or changed, unlike the int case, which stores
        // its -1.
        if (send_wait_double(cn, target, &d, command) < 0) return -1;
        Variable *v = make_variable(cn, name, global);
        if (!v) return -1;
        v->type = vt_double;
        v->DoubleVar = d;
        return 0;
    }
    // Only Q_STRING can be left: more than one type was refused and the other cases have returned.
    const std::string name = Qualifier[pt_qual_index(kSendArgs, "string")].StringArg;
    // An empty optional means failure and leaves the variable alone, while a present but empty
    // string is stored as a result.
    std::optional<std::string> s = send_wait_string(cn, target, command);
    if (!s) return -1;
    Variable *v = make_variable(cn, name, global);
    if (!v) return -1;
    v->type = vt_string;
    v->StringVar = std::move(*s);
    return 0;
}

// A table handler receives only the qualifiers, the session and the command, with no room for a
// target. The sub-server is therefore fixed as a template argument, and each wrapper below gives
// one table row its own plain function.
template <int Target> int send_row(int quals, int cn, const char *command) {
    return send_to(quals, cn, Target, command);
}

int send_adcx(int q, int cn, const char *c) {
    return send_row<CLIENT_ADCX>(q, cn, c);
}
int send_adcy(int q, int cn, const char *c) {
    return send_row<CLIENT_ADCY>(q, cn, c);
}
int send_corr(int q, int cn, const char *c) {
    return send_row<CLIENT_CORR>(q, cn, c);
}
int send_lux(int q, int cn, const char *c) {
    return send_row<CLIENT_LUX>(q, cn, c);
}
int send_luy(int q, int cn, const char *c) {
    return send_row<CLIENT_LUY>(q, cn, c);
}
int send_motors(int q, int cn, const char *c) {
    return send_row<CLIENT_MOTORS>(q, cn, c);
}
int send_pgen(int q, int cn, const char *c) {
    return send_row<CLIENT_PGEN>(q, cn, c);
}
int send_zevuzor0(int q, int cn, const char *c) {
    return send_row<CLIENT_ZEVUZOR0>(q, cn, c);
}
int send_zevuzor1(int q, int cn, const char *c) {
    return send_row<CLIENT_ZEVUZOR1>(q, cn, c);
}
int send_vyld(int q, int cn, const char *c) {
    return send_row<CLIENT_VYLD>(q, cn, c);
}
int send_user1(int q, int cn, const char *c) {
    return send_row<CLIENT_USER1>(q, cn, c);
}
int send_user2(int q, int cn, const char *c) {
    return send_row<CLIENT_USER2>(q, cn, c);
}
int send_pxr(int q, int cn, const char *c) {
    return send_row<CLIENT_PXR>(q, cn, c);
}

// ---- client

// The sub-server index of each qualifier of a row, in qualifier order.
template <std::size_t N> struct qual_map {
    std::array<std::string_view, N> names;
    // Values are CLIENT_ indices, and connect_many uses them as subscripts, so they must lie in
    // 0..NUM_CLIENTS-1.
    std::array<int, N> index;
};

constexpr const char kConnectArgs[] = "%d lux luy corr adcx adcy motor zevuzor0 zevuzor1 = %d";
// The two lists are paired by position: "motor" is the sixth name and CLIENT_MOTORS the sixth
// index. An entry added to one needs its partner at the same place in the other, and its name
// spelled as in kConnectArgs.
constexpr qual_map<8> kConnectTargets{
    {"lux", "luy", "corr", "adcx", "adcy", "motor", "zevuzor0", "zevuzor1"},
    {CLIENT_LUX, CLIENT_LUY, CLIENT_CORR, CLIENT_ADCX, CLIENT_ADCY, CLIENT_MOTORS, CLIENT_ZEVUZOR0,
     CLIENT_ZEVUZOR1}};

constexpr const char kUpArgs[] = "lux luy corr adcx adcy = %d";
constexpr qual_map<5> kUpTargets{{"lux", "luy", "corr", "adcx", "adcy"},
                                 {CLIENT_LUX, CLIENT_LUY, CLIENT_CORR, CLIENT_ADCX, CLIENT_ADCY}};

constexpr const char kDefineArgs[] = "%s %d motor vyld user1 user2 pxr = %d";
constexpr qual_map<5> kDefineTargets{
    {"motor", "vyld", "user1", "user2", "pxr"},
    {CLIENT_MOTORS, CLIENT_VYLD, CLIENT_USER1, CLIENT_USER2, CLIENT_PXR}};

// The qualifier bit of every entry of a map, checked against the signature.
template <std::size_t N>
consteval std::array<int, N> bits_of(std::string_view sig, const qual_map<N> &m) {
    std::array<int, N> b{};
    // Entry k of the result belongs to entry k of the map, which lets only_target and connect_many
    // go from a bit to its index without comparing names at run time.
    for (std::size_t k = 0; k < N; ++k) b[k] = pt_qual_bit(sig, m.names[k]);
    return b;
}
constexpr auto kConnectBits = bits_of(kConnectArgs, kConnectTargets);
constexpr auto kUpBits = bits_of(kUpArgs, kUpTargets);
constexpr auto kDefineBits = bits_of(kDefineArgs, kDefineTargets);

// The sub-server of the only qualifier given, or -1 unless exactly one was.
template <std::size_t N>
int only_target(int quals, const std::array<int, N> &bits, const qual_map<N> &m) {
    // found holds the last match, so count must decide. For lux with corr, found ends as
    // CLIENT_CORR but count is 2, and the result is -1, the same as for no qualifier.
    int found = -1, count = 0;
    for (std::size_t k = 0; k < N; ++k)
        if (quals & bits[k]) {
            found = m.index[k];
            ++count;
        }
    return count == 1 ? found : -1;
}

int connect_many(int quals, int cn, int timeout) {
    // Indexed by sub-server, not by qualifier position. If no qualifier is given nothing is
    // chosen, and the sum of the first pass is 0.
    std::array<bool, NUM_CLIENTS> chosen{};
    for (std::size_t k = 0; k < kConnectBits.size(); ++k)
        if (quals & kConnectBits[k])
            chosen[static_cast<std::size_t>(kConnectTargets.index[k])] = true;
    // Whole seconds, as the time-out is counted.
    const std::time_t start = std::time(nullptr);
    sv_quit = 0;
    // Each pass calls try_connection for every chosen sub-server, including those handled in
    // earlier passes, and all calls of one pass share a seq. Success needs a pass whose results
    // add up to 0.
    for (int seq = 1234;; ++seq) {
        int sum = 0;
        for (int i = 0; i < NUM_CLIENTS; ++i)
            if (chosen[static_cast<std::size_t>(i)]) sum += try_connection(cn, i, seq);
        const double elapsed = std::difftime(std::time(nullptr), start);
        // Tested after the attempts, so even a time-out of 0 gets one pass, and before the success
        // test, so a pass that finishes too late still fails. With a time-out of 5, an elapsed 5
        // goes on and 6 gives up.
        if (elapsed > timeout) {
            sv_printf(cn, "! Abbandoned\tconnection attempts due time out after %g seconds\n",
                      elapsed);
            return -1;
        }
        // Looked at once per pass, so a stop takes effect only after the current round of
        // attempts, or after the sleep and the round that follows it.
        if (sv_should_stop()) {
            sv_printf(cn, "! Abbandoned\tconnection attempts due to ^C\n");
            return -1;
        }
        if (sum == 0) return 0;
        sv_timebar(cn, static_cast<int>(elapsed), timeout, "Connecting");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int disconn(int, int cn) {
    clients_disconnect_all(cn);
    return 0;
}

int status(int, int cn) {
    for (int i = 0; i < NUM_CLIENTS; ++i) {
        // Every index is listed, including the servers that `up` has no qualifier for. The number
        // printed first is the sub-server's index.
        const cconfig_t &c = client_config(i);
        sv_printf(cn, "# %d: %-25s %-10s %4d - %s\n", i, c.name.c_str(), c.host.c_str(), c.port,
                  client_connected(i) ? "Connected." : "Not connected.");
    }
    return 0;
}

int up(int quals, int cn) {
    const int target = only_target(quals, kUpBits, kUpTargets);
    if (target < 0) {
        sv_printf(cn, "! You must specify one qualifier from lux, luy, corr, adcx or adcy.\n");
        return -1;
    }
    // An open link answers 1 at once; otherwise connected_to supplies the answer. The -1 above is
    // kept for a wrong choice of qualifiers.
    if (client_connected(target)) return 1;
    return connected_to(cn, target);
}

int redefine(int quals, int cn, const char *host, int port) {
    // Exactly one qualifier is required, since a single host and port cannot describe two servers.
    const int target = only_target(quals, kDefineBits, kDefineTargets);
    if (target < 0) {
        sv_printf(cn, "! ERROR: You must specify one client to redefine\n");
        return -1;
    }
    // Refused before the old link is closed: a port past 16 bits would be
    // cut to another one.
    if (!arg_in_range(cn, "Port", port, 1, 65535)) return -1;
    // A new address that takes no connection is a failure (its line said
    // why), not a result of 0.
    return client_redefine(cn, target, host, port) == 1 ? 1 : -1;
}

// A macro rather than a constant, because the rows below join it to their own text as adjacent
// string literals.
#define SEND_HELP "send command (enclosed in '' quotes) to "
// One text per item of kSendArgs, separated by slashes and in the same order: command, int,
// double, string, global. A change to the signature needs the matching change here.
constexpr const char kSendArgHelp[] =
    "Command/Variable name to save Integer Return (otherwise return data as return code of send "
    "command)/Variable Name to save a double Return/Variable name to save a string return/Make "
    "the variable a global (default is local)";

} // namespace

// clang-format off
PARSE_TREE clients_tree[] = {
    PT_COMMAND("connect", "Open connections to specified servers with retry and timeout", "Timeout (s)/Lookup for X (both in ZAVEL2 shared)/Lookup for Y/Correlator/ADC for X/ADC for Y/Stepper motors/ZEVUZOR system 0/ZEVUZOR system 1", kConnectArgs, connect_many),
    PT_COMMAND("disconnect", "close connections to all other servers (they keep running)", "", "= %d", disconn),
    PT_COMMAND("status", "display connection status to other servers", "", "= %d", status),
    PT_COMMAND("up", "query whether a server is up (returns 0 or 1)", "Lookup X server/Lookup Y server/Correlator server/ADC X server/ADC Y server", kUpArgs, up),
    PT_COMMAND("define", "(re)-define the ip addres and port for the user servers", "IP address or name/Port/Motor Server/Vyld Viewer/User server 1/User server 2/Remote PXR server", kDefineArgs, redefine),
    PT_END,
};

// Outside the unnamed namespace because client_tree.h declares it extern. All rows share one
// signature and one argument help, so a further sub-server needs only a wrapper like those above
// and a row before PT_END.
PARSE_TREE send_tree[] = {
    PT_COMMAND("adcx", SEND_HELP "X ADC boards", kSendArgHelp, kSendArgs, send_adcx),
    PT_COMMAND("adcy", SEND_HELP "Y ADC boards", kSendArgHelp, kSendArgs, send_adcy),
    PT_COMMAND("corr", SEND_HELP "correlator", kSendArgHelp, kSendArgs, send_corr),
    PT_COMMAND("lux", SEND_HELP "X look-up board", kSendArgHelp, kSendArgs, send_lux),
    PT_COMMAND("luy", SEND_HELP "Y look-up board", kSendArgHelp, kSendArgs, send_luy),
    PT_COMMAND("motors", SEND_HELP "Stepper motors", kSendArgHelp, kSendArgs, send_motors),
    PT_COMMAND("pgen", SEND_HELP "Pulse Generator", kSendArgHelp, kSendArgs, send_pgen),
    PT_COMMAND("zevuzor0", SEND_HELP "ZEVUZOR discriminators 0", kSendArgHelp, kSendArgs, send_zevuzor0),
    PT_COMMAND("zevuzor1", SEND_HELP "ZEVUZOR discriminators 1", kSendArgHelp, kSendArgs, send_zevuzor1),
    PT_COMMAND("vyld", SEND_HELP "Vyld Viewer", kSendArgHelp, kSendArgs, send_vyld),
    PT_COMMAND("user1", SEND_HELP "User server 1", kSendArgHelp, kSendArgs, send_user1),
    PT_COMMAND("user2", SEND_HELP "User server 2", kSendArgHelp, kSendArgs, send_user2),
    PT_COMMAND("pxr", SEND_HELP "Remote PXR server", kSendArgHelp, kSendArgs, send_pxr),
    PT_END,
};
// clang-format on
