/*
 * Rewrites a command line with its password values masked. The line is cut into words with their
 * offsets, and one pass decides word by word what to replace, carrying a flag from a password word
 * to the one after it. Quoted words go through the same masking again as command texts of their
 * own.
 */
#include "lang/secrets.h"

#include "lang/parse_tree.h"

#include <strings.h>

namespace {

bool is_quote(char c) {
    return c == '\'' || c == '"' || c == '`';
}

bool word_is(std::string_view w, const char *name) {
    return w.size() == std::char_traits<char>::length(name) &&
           strncasecmp(w.data(), name, w.size()) == 0;
}

// The `password` qualifier, also shortened or mistyped to a shorter word
// ("pass", "passw", ...): its value is masked all the same.
bool is_password_word(std::string_view w) {
    constexpr std::string_view full = "password";
    // Four to eight letters, compared over the word's own length and ignoring case: "PASSW"
    // matches, "pas" is too short.
    return w.size() >= 4 && w.size() <= full.size() &&
           strncasecmp(w.data(), full.data(), w.size()) == 0;
}

} // namespace

namespace ko::lang {

std::vector<LineWord> line_words(std::string_view s) {
    std::vector<LineWord> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && pt_is_blank(s[i])) ++i;
        if (i >= s.size()) break;
        const std::size_t begin = i;
        while (i < s.size() && !pt_is_blank(s[i])) {
            // A quote may open in mid-word, and blanks inside it do not end the word: a'b c'd is
            // one word. Without a closing quote the word runs to the end of the line.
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

bool quoted_word(std::string_view w) {
    // The size check keeps a lone quote character from matching itself as a pair.
    return w.size() >= 2 && is_quote(w.front()) && w.back() == w.front();
}

std::string masked_word(std::string_view w) {
    if (quoted_word(w)) return std::string(1, w.front()) + "****" + std::string(1, w.front());
    return "****";
}

} // namespace ko::lang

std::string mask_secrets(std::string_view line) {
    const std::vector<ko::lang::LineWord> words = ko::lang::line_words(line);
    std::string out;
    // Everything in the line before this offset is already in `out`, copied or replaced.
    std::size_t copied = 0;
    bool mask_next = false;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string_view w = line.substr(words[k].begin, words[k].end - words[k].begin);
        std::string replacement;
        bool replace = false;
        // Tested first, so that a value which itself reads "password" is masked, not taken for the
        // qualifier.
        if (mask_next) {
            replacement = ko::lang::masked_word(w);
            replace = true;
            mask_next = false;
        } else if (is_password_word(w) || (k == 0 && word_is(w, "enc-password"))) {
            mask_next = true;
        } else if (const std::size_t q = w.find_first_of("'\"`");
                   q != std::string_view::npos && q > 0 && is_password_word(w.substr(0, q))) {
            // The value written against the word ("password'...'").
            replacement = std::string(w.substr(0, q)) + ko::lang::masked_word(w.substr(q));
            replace = true;
        } else if (ko::lang::quoted_word(w)) {
            // A quoted command text: mask what it holds.
            const std::string inner = mask_secrets(w.substr(1, w.size() - 2));
            // The inner text counts its words from 0 again, so 'enc-password abc' becomes
            // 'enc-password ****'.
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
