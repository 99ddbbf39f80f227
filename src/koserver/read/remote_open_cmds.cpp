// `remote-open`: the sub-server qualifier decoded, then the remote handle
// opened by the unified library.

#include "koserver/read/remote_open_cmds.h"

#include "client/clients.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/sources/remote_source.h"

#include <array>

namespace {

using ko::lang::pt_qual_bit;

// Pairs a qualifier's flag with the number of the sub-server it selects.
struct QualClient {
    int bit;
    int client;
};
// Keep the size equal to the number of rows. A missing row would be filled with zeros, and its bit
// of 0 would match a call without any qualifier.
constexpr std::array<QualClient, 13> kSources{{
    {pt_qual_bit(remote_open_args, "adcx"), CLIENT_ADCX},
    {pt_qual_bit(remote_open_args, "adcy"), CLIENT_ADCY},
    {pt_qual_bit(remote_open_args, "lux"), CLIENT_LUX},
    {pt_qual_bit(remote_open_args, "luy"), CLIENT_LUY},
    {pt_qual_bit(remote_open_args, "corr"), CLIENT_CORR},
    {pt_qual_bit(remote_open_args, "motor"), CLIENT_MOTORS},
    {pt_qual_bit(remote_open_args, "pgen"), CLIENT_PGEN},
    {pt_qual_bit(remote_open_args, "vyld"), CLIENT_VYLD},
    {pt_qual_bit(remote_open_args, "zevuzor0"), CLIENT_ZEVUZOR0},
    {pt_qual_bit(remote_open_args, "zevuzor1"), CLIENT_ZEVUZOR1},
    {pt_qual_bit(remote_open_args, "user1"), CLIENT_USER1},
    {pt_qual_bit(remote_open_args, "user2"), CLIENT_USER2},
    {pt_qual_bit(remote_open_args, "pxr"), CLIENT_PXR},
}};

} // namespace

// The comparison is for equality, not a bit test, so exactly one qualifier has to be given: adcx
// with lux equals no row, and client stays at -1.
int remote_open(int quals, int cn, const char *open_string) {
    int client = -1;
    for (const QualClient &q : kSources)
        if (quals == q.bit) client = q.client;
    if (client < 0) {
        sv_printf(cn, "! Must specify one and only one of adcx adcy lux luy corr\n");
        return -1;
    }
    // The library's result, a handle or a failure, is passed back as the command's result.
    return unif_remote_open(cn, client, open_string);
}
