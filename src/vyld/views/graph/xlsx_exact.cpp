// Exact numbers in a workbook: the library's workbook copied member by
// member, number cells and chart caches set to their exact text.

#include "vyld/views/graph/xlsx_exact.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vyld_xlsx {

// Rewrites the number text inside a workbook's XML and repacks the archive around it. copy_exact
// reads each member whole into memory, sends the one named sheet through exact_sheet_xml and the
// chart members through exact_chart_xml, and writes them all out in their original order. Both
// rewriters scan forward once and copy unchanged whatever they do not replace. They meet in
// parse_cell_ref, which turns "B7" or "$B$7" into the zero-based row 6 and column 1 that key
// ExactCells.
bool parse_cell_ref(const std::string &ref, int &row, int &col) {
    std::size_t i = 0;
    long c = 0, r = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    const std::size_t letters = i;
    // Letters count in base 26 with A as 1, so "AA" is 27 and ends as column 26. The cap on c,
    // like the one on r below, stops the loop before the number can overflow; the characters left
    // over then make the reference fail.
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && c < 1000000)
        c = c * 26 + (ref[i++] - 'A' + 1);
    if (i == letters) return false;
    if (i < ref.size() && ref[i] == '$') ++i;
    const std::size_t digits = i;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && r < 100000000)
        r = r * 10 + (ref[i++] - '0');
    if (i == digits || i != ref.size() || r < 1) return false;
    // The outputs are written only on success, so a caller's values survive a refused reference.
    row = static_cast<int>(r - 1);
    col = static_cast<int>(c - 1);
    return true;
}

namespace {

// Replaces the text between `open` at `at` and the next `close` by `text`;
// the position after `close`, or npos when there is no `close`.
std::size_t replace_between(std::string &out, const std::string &xml, std::size_t at,
                            const char *open, const char *close, const std::string *text) {
    // The caller must already have appended `open` to `out`; only the text and `close` are added
    // here. A null `text` keeps the original text.
    const std::size_t start = at + std::strlen(open);
    const std::size_t end = xml.find(close, start);
    // Nothing has been appended on this path, so the caller has only its own opening tag to take
    // back.
    if (end == std::string::npos) return end;
    if (text)
        out += *text;
    else
        out.append(xml, start, end - start);
    out += close;
    return end + std::strlen(close);
}

} // namespace

// Throughout the loop, everything before `pos` is already in `out`, changed or not. Each exit
// relies on this, because the tail from `pos` is appended at the end.
std::string exact_sheet_xml(const std::string &xml, const ExactCells &cells) {
    std::string out;
    out.reserve(xml.size() + xml.size() / 4);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t c = xml.find("<c r=\"", pos);
        if (c == std::string::npos) break;
        const std::size_t ref_at = c + 6;
        const std::size_t ref_end = xml.find('"', ref_at);
        const std::size_t tag_end = ref_end == std::string::npos ? ref_end : xml.find('>', ref_end);
        if (tag_end == std::string::npos) break;
        // The cell's tag is copied before the cell is judged, so each `continue` below leaves the
        // value to be copied unchanged by a later append.
        out.append(xml, pos, tag_end + 1 - pos);
        pos = tag_end + 1;
        const std::string tag = xml.substr(c, tag_end + 1 - c);
        int row = 0, col = 0;
        // Number cells only: no type (t="s" strings, t="str" formulas) and
        // a value element.
        if (tag.find(" t=\"") != std::string::npos || xml[tag_end - 1] == '/' ||
            xml.compare(pos, 3, "<v>") != 0 ||
            !parse_cell_ref(xml.substr(ref_at, ref_end - ref_at), row, col))
            continue;
        // A cell that was never recorded keeps the library's own digits.
        const std::string *text = cells.find(row, col);
        if (!text) continue;
        out += "<v>";
        const std::size_t next = replace_between(out, xml, pos, "<v>", "</v>", text);
        if (next == std::string::npos) {
            // Takes the three characters of "<v>" back out. `pos` still points at that tag in the
            // source, so the tail copy would otherwise write it twice.
            out.resize(out.size() - 3);
            break;
        }
        pos = next;
    }
    out.append(xml, pos, std::string::npos);
    return out;
}

std::string exact_chart_xml(const std::string &xml, const std::string &sheet,
                            const ExactCells &cells) {
    std::string out;
    out.reserve(xml.size() + xml.size() / 4);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t ref = xml.find("<c:numRef><c:f>", pos);
        if (ref == std::string::npos) break;
        // 15 is the length of "<c:numRef><c:f>".
        const std::size_t f_at = ref + 15;
        const std::size_t f_end = xml.find("</c:f>", f_at);
        const std::size_t cache_end =
            f_end == std::string::npos ? f_end : xml.find("</c:numCache>", f_end);
        if (cache_end == std::string::npos) break;
        // "Data!$B$7:$B$106": the first cell of a one-column range.
        const std::string f = xml.substr(f_at, f_end - f_at);
        // For "Data!$B$7:$B$106" the bang is at 4 and the colon at 9, so the four characters
        // "$B$7" are parsed, giving row0 6 and col0 1. Without a colon the rest of the string is
        // taken as a single cell.
        const std::size_t bang = f.rfind('!');
        const std::size_t colon = f.find(':', bang == std::string::npos ? 0 : bang);
        int row0 = 0, col0 = 0;
        const bool ours =
            bang != std::string::npos && f.compare(0, bang, sheet) == 0 &&
            parse_cell_ref(f.substr(bang + 1, colon == std::string::npos ? std::string::npos
                                                                         : colon - bang - 1),
                           row0, col0);
        // Copies up to the end of the formula in either case. When the range is of another sheet,
        // its cache is then copied untouched by a later append.
        out.append(xml, pos, f_end - pos);
        pos = f_end;
        if (!ours) continue;
        for (;;) {
            const std::size_t pt = xml.find("<c:pt idx=\"", pos);
            // A point beyond cache_end belongs to a later range, whose rows start elsewhere.
            if (pt == std::string::npos || pt > cache_end) break;
            const std::size_t idx_at = pt + 11;
            const std::size_t v = xml.find("<c:v>", idx_at);
            if (v == std::string::npos || v > cache_end) break;
            out.append(xml, pos, v - pos);
            // The row comes from the point's own idx and not from counting points, so a gap in the
            // cache does not shift the rest. With row0 6, idx 3 reads row 9, which is cell B10.
            long idx = 0;
            for (std::size_t i = idx_at; i < xml.size() && xml[i] >= '0' && xml[i] <= '9'; ++i)
                if (idx < 100000000) idx = idx * 10 + (xml[i] - '0');
            out += "<c:v>";
            const std::size_t next = replace_between(
                out, xml, v, "<c:v>", "</c:v>", cells.find(row0 + static_cast<int>(idx), col0));
            if (next == std::string::npos) {
                // Removes the five characters of "<c:v>" and sets `pos` back to that tag, so that
                // it is copied once from the source.
                out.resize(out.size() - 5);
                pos = v;
                break;
            }
            pos = next;
        }
    }
    out.append(xml, pos, std::string::npos);
    return out;
}

namespace {

struct UnzClose {
    void operator()(void *z) const { unzClose(z); }
};
// Serves the early returns, where a failure is already being reported, so the result of zipClose
// is dropped.
struct ZipClose {
    void operator()(void *z) const { zipClose(z, nullptr); }
};

} // namespace

// `from` stays open for reading while `to` is created and filled, so the two must be different
// files.
bool copy_exact(const std::string &from, const std::string &to, const std::string &sheet_member,
                const std::string &sheet, const ExactCells &cells, std::string &why) {
    std::unique_ptr<void, UnzClose> in(unzOpen64(from.c_str()));
    if (!in) {
        why = "the workbook made cannot be read back";
        return false;
    }
    zipFile raw_out = zipOpen64(to.c_str(), APPEND_STATUS_CREATE);
    if (!raw_out) {
        why = "the workbook cannot be made";
        return false;
    }
    std::unique_ptr<void, ZipClose> out(raw_out);
    std::vector<char> buf(1 << 16);
    for (int r = unzGoToFirstFile(in.get()); r == UNZ_OK; r = unzGoToNextFile(in.get())) {
        unz_file_info64 info{};
        char name[512];
        if (unzGetCurrentFileInfo64(in.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            unzOpenCurrentFile(in.get()) != UNZ_OK) {
            why = "a member of the workbook made cannot be read";
            return false;
        }
        std::string data;
        int n = 0;
        while ((n = unzReadCurrentFile(in.get(), buf.data(), static_cast<unsigned>(buf.size()))) >
               0)
            data.append(buf.data(), static_cast<std::size_t>(n));
        // The member is closed before `n` is looked at, so it is closed after a failed read too.
        // Closing is also where minizip reports a checksum mismatch.
        if (unzCloseCurrentFile(in.get()) != UNZ_OK || n < 0) {
            why = std::string("member ") + name + " of the workbook made cannot be read";
            return false;
        }
        const std::string member = name;
        if (member == sheet_member)
            data = exact_sheet_xml(data, cells);
        else if (member.rfind("xl/charts/chart", 0) == 0)
            data = exact_chart_xml(data, sheet, cells);
        zip_fileinfo zi{};
        // minizip uses tmz_date only when dosDate is 0; these values then give 1 January 1980, the
        // earliest date the format can hold.
        zi.tmz_date.tm_year = 1980;
        zi.tmz_date.tm_mday = 1;
        zi.dosDate = info.dosDate;
        zi.external_fa = info.external_fa;
        // The choice of 64-bit sizes has to be made when the entry is opened, which is possible
        // because the whole member is already in memory.
        const int zip64 = data.size() >= 0xffffffffu ? 1 : 0;
        if (zipOpenNewFileInZip64(out.get(), name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
            why = "the workbook cannot be written";
            return false;
        }
        // The write call takes an unsigned length, so large data goes in pieces of at most 1 GiB.
        // An empty member skips the loop and still gets its entry.
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t k = std::min<std::size_t>(data.size() - at, 1u << 30);
            if (zipWriteInFileInZip(out.get(), data.data() + at, static_cast<unsigned>(k)) !=
                ZIP_OK) {
                why = "the workbook cannot be written";
                return false;
            }
            at += k;
        }
        if (zipCloseFileInZip(out.get()) != ZIP_OK) {
            why = "the workbook cannot be written";
            return false;
        }
    }
    // Closing writes the archive's central directory, so its result decides success. release()
    // comes first so that the deleter does not close the handle again.
    if (zipClose(out.release(), nullptr) != ZIP_OK) {
        why = "the workbook cannot be written";
        return false;
    }
    return true;
}

} // namespace vyld_xlsx
