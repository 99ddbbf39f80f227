// Loops and conditionals of scripts: for, for-each, next, do, while, if.

#include "lang/dispatch.h"
#include "lang/scripts.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;

// The numbers show up in the messages that print a loop's type.
enum loop_type { lt_for = 0, lt_foreach = 1, lt_do_while = 2 };

// One open loop.
struct LoopStack {
    // Decides which of the fields below are in use: a do loop needs only posn and include_lvl.
    loop_type type = lt_for;
    long posn = 0;       // the script's read position after the loop's first line
    int include_lvl = 0; // the include depth that opened the loop
    // Not owned. The next command writes through this pointer on each pass, so the variable has to
    // outlive the loop; it stays null for a do loop.
    Variable *var = nullptr;
    // lt_for
    int last = 0;
    // Its sign picks the direction of the end test: 1 or more counts up, anything lower counts
    // down.
    int step = 0;
    // lt_foreach: the items, and the one now in var
    std::vector<std::string> strings;
    int index = 0;
};

// Innermost loop at the back. Entries are added by open_loop alone, and include_lvl tells which
// script depth each belongs to.
std::vector<LoopStack> loop_stack;

// Drops the loops opened deeper than session cn's running script.
void drop_deeper_loops(int cn, bool note) {
    const int depth = sv_get_include_lvl(cn);
    // Loops at the current depth or further out stay. With depth 1 and entries at levels 0, 1, 2,
    // 2, the two at level 2 go.
    while (!loop_stack.empty() && loop_stack.back().include_lvl > depth) {
        if (note) sv_printf(cn, "# Note tidying incomplete loop type %d\n", loop_stack.back().type);
        loop_stack.pop_back();
    }
}

// The read position of the running script, or -1 after a "! " line.
long script_position(int cn) {
    // A move of 0 from the current position asks where the script stands without moving it.
    const long posn = sv_lseek(cn, 0, SEEK_CUR);
    if (posn < 0) sv_printf(cn, "! Cannot seek on input path\n");
    return posn;
}

bool stack_full(int cn) {
    // At most KO_LOOP_STACK_SIZE - 1 loops can be open at once.
    if (static_cast<int>(loop_stack.size()) >= KO_LOOP_STACK_SIZE - 1) {
        sv_printf(cn, "! Loop stack Full\n");
        return true;
    }
    return false;
}

// The loop variable: local to the script level unless `global` is given.
Variable *loop_variable(int quals, int cn, const char *name) {
    // Serves for and for-each alike but looks the bit up in the for table only; the static_assert
    // below keeps the two tables in step.
    const bool global = quals & pt_qual_bit(kForArgs, "global");
    Variable *v = make_variable(cn, name ? name : "", global ? 1 : 0);
    if (!v) sv_printf(cn, "! Cannot create new variable\n");
    return v;
}

// The innermost loop of the running script, or null: loops of outer
// scripts are not this script's to close.
LoopStack *top_of_script(int cn) {
    // Once deeper loops are gone, a level that differs at the back can only belong to an outer
    // script.
    drop_stale_loops(cn);
    if (loop_stack.empty() || loop_stack.back().include_lvl != sv_get_include_lvl(cn))
        return nullptr;
    return &loop_stack.back();
}

// Moves the script back to the loop's first body line; false (the loop
// dropped) when the script cannot seek.
bool repeat(int cn, const LoopStack &loop) {
    // loop refers to an entry of loop_stack, so it dangles once the failure path below pops that
    // entry. Callers must not touch it after false.
    if (sv_lseek(cn, loop.posn, SEEK_SET) >= 0) return true;
    sv_printf(cn, "! Cannot seek on input path\n");
    loop_stack.pop_back();
    return false;
}

// Reads the position before pushing, so a script that cannot seek leaves the stack as it was. The
// loop variable has already been created and set by then.
int open_loop(int cn, LoopStack loop) {
    loop.posn = script_position(cn);
    if (loop.posn < 0) return -1;
    loop.include_lvl = sv_get_include_lvl(cn);
    loop_stack.push_back(std::move(loop));
    return 0;
}

} // namespace

static_assert(pt_qual_bit(kForArgs, "global") == pt_qual_bit(kForEachArgs, "global"));

// The range is not tested here, only at next, so the body runs at least once even when first is
// already past last.
int for_command(int quals, int cn, const char *name, int first, int last, int step) {
    // Without a given step the direction follows the bounds: 1 to 3 steps by 1, 3 to 1 by -1.
    // Equal bounds get -1, and the first next ends the loop because first - 1 is below last.
    if (OptionalArgumentCount < 1) step = last > first ? 1 : -1;
    // Comes before the full check so that leftovers of finished scripts do not use up room.
    drop_stale_loops(cn);
    if (stack_full(cn)) return -1;
    LoopStack loop;
    loop.type = lt_for;
    loop.var = loop_variable(quals, cn, name);
    if (!loop.var) return -1;
    loop.var->type = vt_int;
    loop.var->IntVar = first;
    loop.last = last;
    loop.step = step;
    return open_loop(cn, std::move(loop));
}

int foreach_command(int quals, int cn, const char *name, const char *s0, const char *s1,
                    const char *s2, const char *s3, const char *s4, const char *s5, const char *s6,
                    const char *s7, const char *s8, const char *s9, const char *s10,
                    const char *s11, const char *s12, const char *s13, const char *s14,
                    const char *s15, const char *s16, const char *s17, const char *s18,
                    const char *s19, const char *s20, const char *s21, const char *s22,
                    const char *s23, const char *s24, const char *s25, const char *s26,
                    const char *s27, const char *s28, const char *s29, const char *s30,
                    const char *s31, const char *s32, const char *s33, const char *s34,
                    const char *s35, const char *s36, const char *s37, const char *s38,
                    const char *s39) {
    const std::array<const char *, KO_MAX_FOREACH_ITEMS> given = {
        s0,  s1,  s2,  s3,  s4,  s5,  s6,  s7,  s8,  s9,  s10, s11, s12, s13,
        s14, s15, s16, s17, s18, s19, s20, s21, s22, s23, s24, s25, s26, s27,
        s28, s29, s30, s31, s32, s33, s34, s35, s36, s37, s38, s39};
    drop_stale_loops(cn);
    if (stack_full(cn)) return -1;
    LoopStack loop;
    loop.type = lt_foreach;
    for (const char *s : given) {
        // The first omitted argument ends the list.
        if (!s) break;
        loop.strings.emplace_back(s);
    }
    loop.var = loop_variable(quals, cn, name);
    if (!loop.var) return -1;
    loop.var->type = vt_string;
    // With no items the body still runs once, with an empty string in the variable.
    loop.var->StringVar = loop.strings.empty() ? std::string() : loop.strings.front();
    return open_loop(cn, std::move(loop));
}

// Advances the innermost loop and either seeks back to its body or pops it, in which case the
// script simply reads on after the next line.
int next_command(int, int cn) {
    LoopStack *loop = top_of_script(cn);
    if (!loop) {
        sv_printf(cn, "! Loop stack is empty, next without for error\n");
        return -1;
    }
    if (loop->type == lt_for) {
        // In 64 bits, so that a range up to the largest int ends.
        const std::int64_t value = std::int64_t{loop->var->IntVar} + loop->step;
        // Set again on each pass, since the body may have given the variable another type.
        loop->var->type = vt_int;
        // Stored before the end test, so after a loop from 1 to 3 the variable holds 4. Past the
        // largest int the stored value wraps, while the test below uses the unwrapped one.
        loop->var->IntVar = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        const bool ended = loop->step < 1 ? value < loop->last : value > loop->last;
        if (!ended) return repeat(cn, *loop) ? 0 : -1;
        loop_stack.pop_back();
        return 0;
    }
    if (loop->type == lt_foreach) {
        // Adding 1 to index, rather than taking 1 from size(), keeps the test right for an empty
        // list, where size() - 1 would wrap. When the loop ends the variable keeps the last item.
        if (static_cast<std::size_t>(loop->index) + 1 < loop->strings.size()) {
            ++loop->index;
            loop->var->type = vt_string;
            loop->var->StringVar = loop->strings[static_cast<std::size_t>(loop->index)];
            return repeat(cn, *loop) ? 0 : -1;
        }
        loop_stack.pop_back();
        return 0;
    }
    // Reached when the innermost loop is a do loop, which stays open.
    sv_printf(cn, "! Unexpected loop type %d at next command\n", loop->type);
    return -1;
}

int do_command(int, int cn) {
    drop_stale_loops(cn);
    if (stack_full(cn)) return -1;
    LoopStack loop;
    loop.type = lt_do_while;
    return open_loop(cn, std::move(loop));
}

// Closes a do loop: the body has already run once when flag is first looked at, and any nonzero
// flag sends the script back to it.
int while_command(int, int cn, int flag) {
    LoopStack *loop = top_of_script(cn);
    if (!loop) {
        sv_printf(cn, "! Loop stack is empty, while without do error\n");
        return -1;
    }
    if (loop->type != lt_do_while) {
        sv_printf(cn, "! Unexpected loop type %d at next command\n", loop->type);
        return -1;
    }
    if (flag == 0) {
        loop_stack.pop_back();
        return 0;
    }
    return repeat(cn, *loop) ? 0 : -1;
}

// Runs the command text as a line of its own through service_line, so it can be whatever a command
// line can be. A null command runs as an empty line.
int if_command(int, int cn, int value, const char *command) {
    if (value == 0) return 0;
    const std::string text = command ? command : "";
    int was_assignment = 0;
    const int r = service_line(cn, text.c_str(), nullptr, 0, nullptr, nullptr, &was_assignment);
    // For an assignment the line's result is not passed on and the command returns 0.
    return was_assignment ? 0 : r;
}

// Depends on the include depth having dropped already: called while the script's own level is
// still current, it would leave that script's loops in place.
void loopstack_finish_script(int cn) {
    drop_deeper_loops(cn, true);
}

void drop_stale_loops(int cn) {
    drop_deeper_loops(cn, false);
}
