#pragma once
// File contents that hold the time they were written: the expected text is
// built for every second between two clock readings taken around the
// command, and the file must equal one of them byte for byte.

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace files_test {

struct Clock {
    std::time_t t0 = std::time(nullptr);
};

inline std::tm local(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// The text `expected` gives for the seconds at which `actual` was written,
// or, when none matches, the text for the first second (so the test shows
// a readable difference).  A file written over several seconds holds
// several times: each line may come from any second of the window.
inline std::string expected_at(const Clock &c, const std::string &actual,
                               const std::function<std::string(const std::tm &)> &expected) {
    const std::time_t t1 = std::time(nullptr);
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        std::size_t p = 0;
        while (p <= text.size()) {
            std::size_t e = text.find('\n', p);
            if (e == std::string::npos) e = text.size();
            out.push_back(text.substr(p, e - p));
            p = e + 1;
        }
        return out;
    };
    const std::vector<std::string> got = lines(actual);
    std::vector<bool> matched(got.size(), false);
    for (std::time_t t = c.t0; t <= t1; ++t) {
        const std::string e = expected(local(t));
        if (e == actual) return e;
        const std::vector<std::string> want = lines(e);
        if (want.size() != got.size()) continue;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (want[i] == got[i]) matched[i] = true;
    }
    for (bool m : matched)
        if (!m) return expected(local(c.t0));
    return actual;
}

inline const char *weekday(const std::tm &tm) {
    static const char *names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
    return names[tm.tm_wday];
}

inline std::string printf_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string printf_string(const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// "Index %d Created on ..." as the run log writes it.
inline std::string index_line(int index, const std::tm &tm) {
    return printf_string("Index %d Created on %s %d/%d/%d at %d:%02d:%02d\n", index, weekday(tm),
                         tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

inline const std::string rule = std::string(79, '=') + "\n";

} // namespace files_test
