// The generic ini-file reader (see inifile.h).

#include "client/inifile.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Parses lines of the form "name = values" against a table of records that the caller supplies.
// ini_select first compiles each record's type string into typed fields with repeat bounds and
// remembers the table. ini_read then takes one line at a time, finds the record by name, reads its
// fields in order through read_field and hands the values to the record's pointer. The selected
// table and the line counter are shared by these calls, so a table must be selected first and only
// one input can be followed at a time.
INIF *selected = nullptr;
int line_count = 0;

// The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The text of a number field: up to the next blank.
std::string number_text(std::string_view &rest) {
    std::size_t n = 0;
    while (n < rest.size() && !blank(rest[n])) ++n;
    std::string t(rest.substr(0, n));
    rest.remove_prefix(n);
    return t;
}

bool sign(char c) {
    return c == '+' || c == '-';
}

// Reads one field of type t from the front of `rest` (leading blanks
// skipped); nullopt when it is missing or starts wrongly.
std::optional<ini_value> read_field(char t, std::string_view &rest) {
    std::string_view r = rest;
    while (!r.empty() && blank(r.front())) r.remove_prefix(1);
    if (r.empty()) return std::nullopt;
    const unsigned char c0 = static_cast<unsigned char>(r.front());
    std::optional<ini_value> v;
    switch (t) {
    case 'd':
    case 'i':
    case 'u': {
        if (!std::isdigit(c0) && !sign(r.front())) return std::nullopt;
        const std::string text = number_text(r);
        // strtoll leaves errno alone on success, so an old ERANGE would otherwise refuse a good
        // number.
        errno = 0;
        const long long x = std::strtoll(text.c_str(), nullptr, 10);
        // The range spans both int and unsigned; the tests below narrow it. 3000000000 passes here
        // and suits 'u', but is refused for 'd' and 'i'.
        if (errno == ERANGE || x < INT_MIN || x > static_cast<long long>(UINT_MAX))
            return std::nullopt;
        if (t == 'u')
            v = static_cast<unsigned>(x);
        else if (x > INT_MAX)
            return std::nullopt;
        else
            v = static_cast<int>(x);
        break;
    }
    case 'x': {
        if (!std::isxdigit(c0) && !sign(r.front())) return std::nullopt;
        const std::string text = number_text(r);
        if (sign(text.front())) {
            v = 0u;
            break;
        }
        errno = 0;
        const unsigned long long x = std::strtoull(text.c_str(), nullptr, 16);
        if (errno == ERANGE || x > UINT_MAX) return std::nullopt;
        v = static_cast<unsigned>(x);
        break;
    }
    case 'f':
    case 'g': {
        if (!std::isdigit(c0) && !sign(r.front()) && r.front() != '.') return std::nullopt;
        v = std::strtod(number_text(r).c_str(), nullptr);
        break;
    }
    case 's': {
        if (r.front() == '\'' || r.front() == '"') {
            // The string ends at the next quote of the same kind, so the other kind may stand
            // inside it; there are no escapes.
            const std::size_t close = r.find(r.front(), 1);
            if (close == std::string_view::npos) return std::nullopt;
            v = std::string(r.substr(1, close - 1));
            r.remove_prefix(close + 1);
        } else {
            std::size_t n = 0;
            while (n < r.size() && r[n] != ' ') ++n;
            v = std::string(r.substr(0, n));
            r.remove_prefix(n);
        }
        break;
    }
    default:
        return std::nullopt;
    }
    rest = r;
    return v;
}

// Returns -1 whether or not it prints, so ini_read can return its result directly.
int fail(std::string_view line, int report, const char *reason) {
    if (report) {
        std::fprintf(stderr, "(%d) %.*s%s%s\n", line_count, static_cast<int>(line.size()),
                     line.data(), line.ends_with('\n') ? "" : "\n", reason);
    }
    return -1;
}

// Compiles one record's type string; false after a message.
bool compile(INIF &rec) {
    rec.nr_fields = 0;
    std::string_view s = rec.type ? rec.type : "";
    for (;;) {
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        if (s.empty()) return true;
        ini_field f;
        if (std::isdigit(static_cast<unsigned char>(s.front()))) {
            auto count = [&s] {
                long n = 0;
                while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
                    n = n * 10 + (s.front() - '0');
                    // Clamping keeps the cast to int in range, however many digits the type string
                    // has.
                    if (n > INT_MAX) n = INT_MAX;
                    s.remove_prefix(1);
                }
                return static_cast<int>(n);
            };
            f.low = count();
            // A single count means exactly that many: "3%d" needs three integers, "2-4%d" takes
            // two to four.
            f.high = f.low;
            if (!s.empty() && s.front() == '-') {
                s.remove_prefix(1);
                f.high = count();
            }
            if (s.empty() || s.front() != '%') {
                std::fprintf(stderr, "ini_select: Type field expected in INIF type string.\n");
                return false;
            }
            if (f.low == 0 || f.low > f.high) {
                std::fprintf(stderr,
                             "ini_select: low=%d, high=%d array boundaries don't make sense\n",
                             f.low, f.high);
                return false;
            }
        }
        if (s.empty() || s.front() != '%') {
            std::fprintf(stderr, "ini_select: Type field expected in INIF type string.\n");
            return false;
        }
        s.remove_prefix(1);
        const char t = s.empty() ? '\0' : s.front();
        if (std::string_view("dfgisux").find(t) == std::string_view::npos || t == '\0') {
            std::fprintf(stderr, "ini_select: Don't recognise type '%c' in INIF\n", t);
            return false;
        }
        s.remove_prefix(1);
        f.t = t;
        if (rec.nr_fields == MAX_INI_FIELDS - 1) {
            std::fprintf(stderr, "ini_select: Increase the value of MAX_INI_FIELDS in inifiles\n"
                                 "            and recompile the inifiles library.\n");
            return false;
        }
        rec.f[static_cast<std::size_t>(rec.nr_fields++)] = f;
    }
}

} // namespace

void ini_init() {}

int ini_select(INIF *table) {
    // Cleared before compiling, so after a bad type string ini_read refuses every line instead of
    // using a half-compiled table.
    selected = nullptr;
    line_count = 0;
    if (!table) return -1;
    for (INIF *rec = table; rec->name; ++rec)
        if (!compile(*rec)) return -1;
    // Only the pointer is kept: the table must outlive the reading. A null name marks its end.
    selected = table;
    return 0;
}

int ini_line_number() {
    return line_count;
}

int ini_read(std::string_view line, int report) {
    if (!selected) {
        std::fprintf(stderr, "ini_read: no INIF array selected yet.\n");
        return -1;
    }
    // Blank and comment lines count too, so ini_line_number matches the position in the input.
    ++line_count;
    // The comment is cut before quotes are looked at, so a '#' ends the text even inside a quoted
    // string.
    std::string_view text = line.substr(0, line.find('#'));
    text = trim(text);
    if (text.empty()) return -2;

    const std::size_t eq = text.find('=');
    const std::string_view ident = trim(text.substr(0, eq));
    std::string_view rest = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);

    int index = 0;
    INIF *rec = selected;
    while (rec->name && !same_name(rec->name, ident)) ++rec, ++index;
    if (!rec->name) return fail(line, report, "identifier not recognised");

    ini_values values;
    for (int k = 0; k < rec->nr_fields; ++k) {
        const ini_field &f = rec->f[static_cast<std::size_t>(k)];
        for (int n = 0; n < f.high; ++n) {
            std::optional<ini_value> v = read_field(f.t, rest);
            if (!v) {
                // Missing values are an error only below the lower bound; beyond it the repeat
                // just stops.
                if (n < f.low) return fail(line, report, "too few fields, or wrong type");
                break;
            }
            values.push_back(std::move(*v));
        }
    }
    if (!trim(rest).empty()) return fail(line, report, "too many fields");
    // Stored only once the whole line has passed, so a bad line leaves the earlier values in
    // place. With type "2%d", "Size = 3 4 # mm" stores 3 and 4.
    if (rec->ptr) *rec->ptr = std::move(values);
    return index;
}
