// pellanor-report: shows the matches of a pellanor run as an HTML page with one
// SVG drawing per image pair, or exports them for COLMAP.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "report/colmap_export.h"
#include "io/output_file.h"
#include "report/pair_drawing.h"
#include "report/report_input.h"

namespace fs = std::filesystem;

namespace {

const std::size_t default_max_lines = 500;

// Exit statuses: bad input or output failure, and a wrong command line.
const int exit_failure = 1;
const int exit_usage = 2;

void print_usage(std::ostream& os) {
    os << "Usage:\n"
       << "  pellanor-report LIST MATCHES OUTDIR [--max-lines N]\n"
       << "      writes OUTDIR/index.html, a table of all image pairs, and OUTDIR/pair_I_J.svg\n"
       << "      for each pair with matches (at most N match lines each, default "
       << default_max_lines << ")\n"
       << "  pellanor-report --colmap OUT.txt LIST MATCHES\n"
       << "      writes the matches in COLMAP's match-import text layout\n"
       << "LIST is the image list given to pellanor, MATCHES the match file it wrote." << std::endl;
}

int usage_error(const std::string& what) {
    std::cerr << "[ERROR] " << what << "\n";
    print_usage(std::cerr);
    return exit_usage;
}

// A whole positive decimal that fits an int.
bool parse_positive(const std::string& s, std::size_t& value) {
    if (s.empty() || s.size() > 9) return false;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (v == 0) return false;
    value = v;
    return true;
}

int export_colmap(const std::string& outname, const std::string& listname, const std::string& matchname) {
    report_input input;
    if (!load_report_input(listname, matchname, input, std::cerr)) return exit_failure;
    std::string why;
    if (!write_file_atomically(outname, colmap_matches_text(input), why)) {
        std::cerr << "[ERROR] Cannot create " << outname << ": " << why << std::endl;
        return exit_failure;
    }
    std::cout << "COLMAP matches saved to " << outname << std::endl;
    return EXIT_SUCCESS;
}

int write_report(const std::string& listname, const std::string& matchname, const std::string& outdir,
                 std::size_t max_lines) {
    report_input input;
    if (!load_report_input(listname, matchname, input, std::cerr)) return exit_failure;

    std::vector<drawn_image> images;
    images.reserve(input.images.size());
    for (std::size_t i = 0; i < input.images.size(); ++i)
        images.push_back(make_drawn_image(input.images[i], static_cast<int>(i), outdir));

    // Everything is checked; only now is anything created.
    std::error_code ec;
    fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir)) {
        std::cerr << "[ERROR] Cannot create the folder " << outdir << ": "
                  << (ec ? ec.message() : std::string("not a folder")) << std::endl;
        return exit_failure;
    }

    std::size_t drawings = 0;
    std::string failed;
    for_each_pair(static_cast<int>(images.size()), [&](image_pair pair, std::size_t p) {
        const match_group& matches = input.all_matches[p];
        if (matches.empty() || !failed.empty()) return;
        const std::string fname = (fs::path(outdir) / pair_file_name(pair.i, pair.j)).string();
        std::string why;
        if (!write_file_atomically(fname, pair_svg(images[pair.i], images[pair.j], matches, max_lines), why))
            failed = "[ERROR] Cannot create " + fname + ": " + why;
        else
            ++drawings;
    });
    if (!failed.empty()) {
        std::cerr << failed << std::endl;
        return exit_failure;
    }
    const std::string index = (fs::path(outdir) / "index.html").string();
    std::string why;
    if (!write_file_atomically(index, index_html(listname, matchname, images, input.all_matches, max_lines), why)) {
        std::cerr << "[ERROR] Cannot create " << index << ": " << why << std::endl;
        return exit_failure;
    }
    std::cout << "Report saved to " << index << " (" << input.all_matches.size() << " pairs, " << drawings
              << " drawings)" << std::endl;
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string colmap_out;
    bool colmap = false;
    bool max_lines_given = false;
    std::size_t max_lines = default_max_lines;

    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            print_usage(std::cout);
            return EXIT_SUCCESS;
        }
        if (arg == "--colmap" || arg == "--max-lines") {
            if (k + 1 >= argc) return usage_error(arg + " needs a value");
            const std::string value = argv[++k];
            if (arg == "--colmap") {
                if (colmap) return usage_error("--colmap given twice");
                colmap = true;
                colmap_out = value;
            } else {
                if (max_lines_given) return usage_error("--max-lines given twice");
                max_lines_given = true;
                if (!parse_positive(value, max_lines))
                    return usage_error("--max-lines needs a whole number from 1 to 999999999, not \"" + value + "\"");
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option " + arg);
        positional.push_back(arg);
    }

    if (colmap) {
        if (max_lines_given) return usage_error("--max-lines applies to the HTML report only");
        if (positional.size() != 2) return usage_error("--colmap OUT.txt takes LIST and MATCHES");
        return export_colmap(colmap_out, positional[0], positional[1]);
    }
    if (positional.size() != 3) return usage_error("expected LIST MATCHES OUTDIR");
    return write_report(positional[0], positional[1], positional[2], max_lines);
}
