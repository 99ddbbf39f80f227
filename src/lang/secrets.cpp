#include "lang/secrets.h"

#include <strings.h>
#include <vector>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_quote(char c) {
    return c == '\'' || c == '"' || c == '`';
}

struct Word {
    std::size_t begin, end;
};

// The words of a line as the scanner cuts them: blanks separate words
// except inside quotes.
std::vector<Word> words_of(std::string_view s) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        if (i >= s.size()) break;
        const std::size_t begin = i;
        while (i < s.size() && !is_blank(s[i])) {
            if (is_quote(s[i])) {
                const char q = s[i++];
                while (i < s.size() && s[i] != q) ++i;
                if (i < s.size()) ++i;
            } else {
                ++i;
            }
        }
        words.push_back({begin, i});
    }
    return words;
}

bool word_is(std::string_view w, const char *name) {
    return w.size() == std::char_traits<char>::length(name) &&
           strncasecmp(w.data(), name, w.size()) == 0;
}

std::string masked(std::string_view w) {
    if (w.size() >= 2 && is_quote(w.front()) && w.back() == w.front())
        return std::string(1, w.front()) + "****" + std::string(1, w.front());
    return "****";
}

} // namespace

std::string mask_secrets(std::string_view line) {
    const std::vector<Word> words = words_of(line);
    std::string out;
    std::size_t copied = 0;
    bool mask_next = false;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string_view w = line.substr(words[k].begin, words[k].end - words[k].begin);
        std::string replacement;
        bool replace = false;
        if (mask_next) {
            replacement = masked(w);
            replace = true;
            mask_next = false;
        } else if (word_is(w, "password") || (k == 0 && word_is(w, "enc-password"))) {
            mask_next = true;
        } else if (w.size() >= 2 && is_quote(w.front()) && w.back() == w.front()) {
            // A quoted command text: mask what it holds.
            const std::string inner = mask_secrets(w.substr(1, w.size() - 2));
            if (inner != w.substr(1, w.size() - 2)) {
                replacement = std::string(1, w.front()) + inner + std::string(1, w.front());
                replace = true;
            }
        }
        if (replace) {
            out.append(line.substr(copied, words[k].begin - copied));
            out += replacement;
            copied = words[k].end;
        }
    }
    out.append(line.substr(copied));
    return out;
}
