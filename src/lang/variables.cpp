#include "lang/variables.h"

#include "lang/session_api.h"

#include <deque>
#include <new>

namespace {

// Deques keep the addresses of their elements while they grow.
std::deque<Variable> g_globals;
std::deque<Variable> g_locals; // level 0: the locals of typed commands

Variable *find(std::deque<Variable> &list, std::string_view name) {
    for (auto &v : list)
        if (v.name == name) return &v;
    return nullptr;
}

} // namespace

Variable *get_variable(std::string_view name) {
    if (Variable *v = find(g_locals, name)) return v;
    return find(g_globals, name);
}

Variable *make_variable(int cn, std::string_view name, int make_global) {
    auto &list = make_global ? g_globals : g_locals;
    if (Variable *v = find(list, name)) {
        v->StringVar.clear();
        return v;
    }
    try {
        Variable &v = list.emplace_back();
        v.name = name;
        return &v;
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! Cannot malloc space for Variable\n");
        return nullptr;
    }
}

void clear_all_variables() {
    g_globals.clear();
    g_locals.clear();
}
