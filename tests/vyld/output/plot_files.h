#pragma once
// Reading the hardcopy and workbook files of graph windows back: "plot.hp"
// as lines of text with its runs of pen moves, and the parts of a workbook
// (unzipped with the unzip program) as the cells of its sheet, its chart's
// series and axes and the anchor of its drawing.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace plot_files {

// ---- plot.hp

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A pen move "PU<x>,<y>;" (up) or "PD<x>,<y>;" (down).
struct Move {
    bool down = false;
    double x = 0, y = 0;
};
inline std::optional<Move> move_of(const std::string &line) {
    static const std::regex re(R"(^P([UD])(-?[0-9.e+-]+),(-?[0-9.e+-]+);$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return std::nullopt;
    return Move{m[1] == "D", std::stod(m[2]), std::stod(m[3])};
}

// Every run of pen moves that starts with a pen-up move, in file order.
inline std::vector<std::vector<Move>> move_runs(const std::vector<std::string> &lines) {
    std::vector<std::vector<Move>> runs;
    bool open = false;
    for (const std::string &l : lines) {
        const auto m = move_of(l);
        if (!m) {
            open = false;
            continue;
        }
        if (!m->down || !open) runs.emplace_back();
        runs.back().push_back(*m);
        open = true;
    }
    return runs;
}

// The texts of the label instructions "LB<text>ETX" (after any prefix).
inline std::vector<std::string> labels_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        const std::size_t lb = l.find("LB");
        const std::size_t etx = l.find('\003');
        if (lb != std::string::npos && etx != std::string::npos && etx > lb)
            out.push_back(l.substr(lb + 2, etx - lb - 2));
    }
    return out;
}

// The title: the label placed with label origin 4.
inline std::string title_of(const std::vector<std::string> &lines) {
    const auto lo4 = std::find(lines.begin(), lines.end(), "LO4;");
    if (lo4 == lines.end()) return "?";
    const auto labels = labels_of(std::vector<std::string>(lo4, lines.end()));
    return labels.empty() ? "?" : labels[0];
}

// ---- Workbooks

// One member of a zip file; empty when it is not there.
inline std::string unzip_member(const std::filesystem::path &zip, const std::string &member) {
    const std::string cmd = "unzip -p '" + zip.string() + "' '" + member + "' 2>/dev/null";
    std::FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline std::string xml_text(std::string s) {
    static const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (std::size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, std::strlen(from), to);
    return s;
}

// The parts of `text` between each `open` and the `close` after it.
inline std::vector<std::string> between(const std::string &text, const std::string &open,
                                        const std::string &close) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
        at += open.size();
        const std::size_t end = text.find(close, at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + close.size();
    }
    return out;
}

// The value of attribute `name` of the first element `tag` in `text`.
inline std::optional<std::string> attribute(const std::string &text, const std::string &tag,
                                            const std::string &name) {
    const std::size_t at = text.find("<" + tag + " ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = text.find('>', at);
    const std::string element = text.substr(at, end - at);
    const std::size_t a = element.find(" " + name + "=\"");
    if (a == std::string::npos) return std::nullopt;
    const std::size_t v = a + name.size() + 3;
    return element.substr(v, element.find('"', v) - v);
}

struct Workbook {
    std::map<std::string, std::string> cells; // "B6" -> its text or number
    std::string chart, drawing;

    explicit Workbook(const std::filesystem::path &zip) {
        std::vector<std::string> shared;
        for (const std::string &si :
             between(unzip_member(zip, "xl/sharedStrings.xml"), "<si>", "</si>")) {
            const std::size_t t = si.find('>');
            shared.push_back(xml_text(si.substr(t + 1, si.rfind("</t>") - t - 1)));
        }
        const std::string sheet = unzip_member(zip, "xl/worksheets/sheet1.xml");
        for (const std::string &c : between(sheet, "<c r=\"", "</c>")) {
            const std::string ref = c.substr(0, c.find('"'));
            const auto v = between(c, "<v>", "</v>");
            if (v.empty()) continue;
            std::string text = v[0];
            if (c.find("t=\"s\"") != std::string::npos) {
                const std::size_t k = std::stoul(text);
                text = k < shared.size() ? shared[k] : "?";
            }
            cells[ref] = text;
        }
        chart = unzip_member(zip, "xl/charts/chart1.xml");
        drawing = unzip_member(zip, "xl/drawings/drawing1.xml");
    }
    bool ok() const { return !cells.empty(); }
    std::string at(const std::string &ref) const {
        const auto it = cells.find(ref);
        return it == cells.end() ? std::string() : it->second;
    }
    bool has(const std::string &ref) const { return cells.count(ref) != 0; }
    double number(const std::string &ref) const {
        const std::string s = at(ref);
        return s.empty() ? -1e300 : std::stod(s);
    }

    // The chart's series: the formulas of their name, categories and values.
    struct Series {
        std::string name, x, y;
    };
    std::vector<Series> series() const {
        std::vector<Series> out;
        auto first = [](const std::string &s, const std::string &open) {
            const auto in = between(s, open, "</c:f>");
            return in.empty() ? std::string() : in[0];
        };
        for (const std::string &s : between(chart, "<c:ser>", "</c:ser>"))
            out.push_back({first(s, "<c:tx><c:strRef><c:f>"), first(s, "<c:xVal><c:numRef><c:f>"),
                           first(s, "<c:yVal><c:numRef><c:f>")});
        return out;
    }
    // The minimum and maximum of the chart's value axes, x first.
    std::vector<std::pair<double, double>> axis_ranges() const {
        std::vector<std::pair<double, double>> out;
        for (const std::string &s : between(chart, "<c:valAx>", "</c:valAx>")) {
            const auto mn = attribute(s, "c:min", "val"), mx = attribute(s, "c:max", "val");
            out.emplace_back(mn ? std::stod(*mn) : -1e300, mx ? std::stod(*mx) : -1e300);
        }
        return out;
    }
    // The texts of the chart (title, axis names), in document order.
    std::vector<std::string> chart_texts() const {
        std::vector<std::string> out;
        for (const std::string &t : between(chart, "<a:t>", "</a:t>")) out.push_back(xml_text(t));
        return out;
    }
    // Column and row (from 0) of the drawing's top-left anchor.
    std::pair<int, int> anchor() const {
        const auto from = between(drawing, "<xdr:from>", "</xdr:from>");
        if (from.empty()) return {-1, -1};
        const auto col = between(from[0], "<xdr:col>", "</xdr:col>");
        const auto row = between(from[0], "<xdr:row>", "</xdr:row>");
        if (col.empty() || row.empty()) return {-1, -1};
        return {std::stoi(col[0]), std::stoi(row[0])};
    }
};

} // namespace plot_files
