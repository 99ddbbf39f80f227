#pragma once
// Script variables as the expression language and the dispatcher see them.
//
// This is the lookup interface the evaluator needs, with a minimal store
// behind it (globals, and locals of the current script level).  The full
// variable store (script levels, the set-* commands) replaces variables.cpp
// and keeps these declarations.

#include <string>
#include <string_view>

enum _var_type { vt_int = 0, vt_double = 1, vt_string = 2, vt_qualifier = 3 };

struct Variable {
    _var_type type = vt_int;
    std::string name;
    int IntVar = 0;
    double DoubleVar = 0.0;
    std::string StringVar; // vt_string and vt_qualifier
};

// The variable of that name in the current level's locals, else in the
// globals, else null.  Names are case-sensitive.
Variable *get_variable(std::string_view name);
// Finds the variable in the globals (make_global non-zero) or in the current
// level's locals, or creates it there (as int 0); null after printing
// "! Cannot malloc space for Variable" to session cn.  Pointers stay valid
// until the variable's level ends.
Variable *make_variable(int cn, std::string_view name, int make_global);

// Drops every variable (for tests).
void clear_all_variables();
