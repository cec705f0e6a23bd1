// pellanor-report: shows the matches of a pellanor run as an HTML page (the
// collection's image x image matrix and components) with one SVG drawing per
// image pair, or exports them for COLMAP.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "io/output_file.h"
#include "io/safe_output.h"
#include "report/collection_graph.h"
#include "report/collection_page.h"
#include "report/colmap_export.h"
#include "report/pair_drawing.h"
#include "report/pair_verdicts.h"
#include "report/report_input.h"

namespace fs = std::filesystem;

namespace {

const std::size_t default_max_lines = 500;
// COLMAP's mapper ties two images with at least 15 verified matches (its
// min_num_matches); the components follow the same rule.
const std::size_t default_min_edge_matches = 15;
// Drawings of at most this many pairs: a 1000-image collection has half a
// million pairs, and tens of thousands may have matches.
const std::size_t default_max_pair_pages = 1000;

// "it is the match file of this run (m.txt)" when path is one of files, else "".
std::string input_clash(const std::string& path, const run_files& files) {
    // The result has no subject of its own: callers append it to "Cannot create <path>: ".
    const std::string clash = files.clash(path);
    return clash.empty() ? clash : "it is " + clash;
}

// Exit statuses: bad input or output failure, and a wrong command line.
const int exit_failure = 1;
const int exit_usage = 2;

// Goes to standard output for --help and to standard error after a usage error. The defaults are
// printed from the constants, so the text follows when they change.
void print_usage(std::ostream& os) {
    os << "Usage:\n"
       << "  pellanor-report LIST MATCHES OUTDIR [--log RUN.log] [--max-lines N]\n"
       << "                  [--min-edge-matches N] [--max-pair-pages N]\n"
       << "      writes OUTDIR/index.html, the image x image matrix of the collection and its\n"
       << "      connected components, and OUTDIR/pair_I_J.svg for each pair with matches\n"
       << "      --log RUN.log          the log of the pellanor-match run (--log): verdicts, and\n"
       << "                             group and grown matches apart\n"
       << "      --max-lines N          match lines drawn per pair (default " << default_max_lines << ")\n"
       << "      --min-edge-matches N   matches of a verified pair that tie its images into one\n"
       << "                             component (default " << default_min_edge_matches << ")\n"
       << "      --max-pair-pages N     most pairs drawn, verified pairs and most matches first\n"
       << "                             (default " << default_max_pair_pages << ")\n"
       << "  pellanor-report --colmap OUT.txt LIST MATCHES\n"
       << "      writes the matches in COLMAP's match-import text layout\n"
       << "LIST is the image list given to pellanor, MATCHES the match file it wrote." << std::endl;
}

// Returns the status so that main can report and leave in one statement.
int usage_error(const std::string& what) {
    std::cerr << "[ERROR] " << what << "\n";
    print_usage(std::cerr);
    return exit_usage;
}

// A whole positive decimal that fits an int.
bool parse_positive(const std::string& s, std::size_t& value) {
    // Nine digits at most, so the largest value is 999999999, which needs no overflow check in the
    // loop and also fits the 32-bit cast in write_report. Leading zeros count towards the nine:
    // "007" is 7, but "0000000001" is refused.
    if (s.empty() || s.size() > 9) return false;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (v == 0) return false;
    // Written only on success; a refused string leaves the default in place.
    value = v;
    return true;
}

// The files a report reads: none of its outputs may be one of them.
run_files report_inputs(const std::string& listname, const std::string& matchname, const report_input& input) {
    run_files files;
    files.add(listname, "the image list");
    files.add(matchname, "the match file");
    for (const listed_image& image : input.images) files.add(image.key_path, "a key file");
    return files;
}

int export_colmap(const std::string& outname, const std::string& listname, const std::string& matchname) {
    report_input input;
    if (!load_report_input(listname, matchname, input, std::cerr)) return exit_failure;
    // why serves two purposes: it holds the clash, if there is one, and otherwise the reason of a
    // failed write. The short circuit below keeps a clashing output from being written at all, and
    // both cases share one message.
    std::string why = input_clash(outname, report_inputs(listname, matchname, input));
    if (!why.empty() || !write_file_atomically(outname, colmap_matches_text(input), why)) {
        std::cerr << "[ERROR] Cannot create " << outname << ": " << why << std::endl;
        return exit_failure;
    }
    std::cout << "COLMAP matches saved to " << outname << std::endl;
    return EXIT_SUCCESS;
}

// main's number options point straight at these fields, so the values here hold for each option
// that is not given.
struct report_settings {
    std::string logname;  // "" without a log
    std::size_t max_lines = default_max_lines;
    std::size_t min_edge_matches = default_min_edge_matches;
    std::size_t max_pair_pages = default_max_pair_pages;
};

// Works in three stages: read and cross-check the inputs, check each output path against them,
// then write. The drawings come before the index, so a failed drawing ends the run before a new
// index is written; drawings finished by then stay in the folder. The vectors statuses, drawn and
// input.all_matches are all indexed by pair order, the p that for_each_pair hands out.
int write_report(const std::string& listname, const std::string& matchname, const std::string& outdir,
                 const report_settings& settings) {
    report_input input;
    if (!load_report_input(listname, matchname, input, std::cerr)) return exit_failure;
    const int n = static_cast<int>(input.images.size());
    std::vector<logged_pair> log;
    std::vector<pair_status> statuses;
    std::string error;
    if (!settings.logname.empty() && !read_run_log(settings.logname, n, log, error)) {
        std::cerr << "[ERROR] " << error << std::endl;
        return exit_failure;
    }
    // A null pointer stands for a run without a log. An empty vector could not, because the log of
    // a one-image list has no pairs and is read as empty too.
    if (!collect_pair_statuses(n, input.all_matches, input.has_block, settings.logname.empty() ? nullptr : &log,
                               settings.logname, matchname, statuses, error)) {
        std::cerr << "[ERROR] " << error << std::endl;
        return exit_failure;
    }
    // Nothing below reads the log. It has an entry for each pair, 499500 of them for 1000 images,
    // so its memory is given back before the drawings and the page are built.
    log.clear();
    log.shrink_to_fit();

    std::vector<drawn_image> images;
    // A drawn_image has a pointer to a listed_image, so input.images must not grow or move while
    // these are in use.
    images.reserve(input.images.size());
    for (std::size_t i = 0; i < input.images.size(); ++i)
        images.push_back(make_drawn_image(input.images[i], static_cast<int>(i), outdir));
    // Chosen once and used three times: for the clash check, for the writing and by the page. All
    // three must agree on which drawings exist.
    const std::vector<bool> drawn = pairs_to_draw(statuses, settings.max_pair_pages);

    // No drawing or index may be a file the report reads.
    run_files inputs = report_inputs(listname, matchname, input);
    inputs.add(settings.logname, "the log");
    // The same names are built again when writing. A change to a name there has to be made here
    // too, or the clash check looks at the wrong path.
    std::vector<std::string> targets = {(fs::path(outdir) / "index.html").string()};
    for_each_pair(n, [&](image_pair pair, std::size_t p) {
        if (drawn[p]) targets.push_back((fs::path(outdir) / pair_file_name(pair.i, pair.j)).string());
    });
    for (const std::string& target : targets) {
        const std::string clash = input_clash(target, inputs);
        if (!clash.empty()) {
            std::cerr << "[ERROR] Cannot create " << target << ": " << clash << std::endl;
            return exit_failure;
        }
    }

    // Everything is checked; only now is anything created.
    std::error_code ec;
    // The error code alone does not decide: what counts is whether the folder is there afterwards.
    // The code only supplies the reason, and it may be empty when the path is not a folder.
    fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir)) {
        std::cerr << "[ERROR] Cannot create the folder " << outdir << ": "
                  << (ec ? ec.message() : std::string("not a folder")) << std::endl;
        return exit_failure;
    }

    std::size_t drawings = 0;
    std::string failed;
    for_each_pair(n, [&](image_pair pair, std::size_t p) {
        // The callback has no way to end the loop, so after the first failure the remaining calls
        // do nothing and the first message is kept.
        if (!drawn[p] || !failed.empty()) return;
        const std::string fname = (fs::path(outdir) / pair_file_name(pair.i, pair.j)).string();
        std::string why;
        // Each drawing is built and written before the next, so one SVG text at a time is in
        // memory.
        if (!write_file_atomically(fname, pair_svg(images[pair.i], images[pair.j], input.all_matches[p],
                                                   settings.max_lines, statuses[p]),
                                   why))
            failed = "[ERROR] Cannot create " + fname + ": " + why;
        else
            ++drawings;
    });
    if (!failed.empty()) {
        std::cerr << failed << std::endl;
        return exit_failure;
    }
    const std::uint32_t min_edge_matches = static_cast<std::uint32_t>(settings.min_edge_matches);
    const std::vector<std::vector<int>> components = connected_components(n, statuses, min_edge_matches);
    // The page input holds pointers to the local vectors, which must live until collection_html
    // has returned.
    collection_page_input page;
    page.listname = listname;
    page.matchname = matchname;
    page.logname = settings.logname;
    page.images = &images;
    page.statuses = &statuses;
    page.drawn = &drawn;
    page.components = &components;
    page.min_edge_matches = min_edge_matches;
    page.max_lines = settings.max_lines;
    page.max_pages = settings.max_pair_pages;
    const std::string index = (fs::path(outdir) / "index.html").string();
    std::string why;
    if (!write_file_atomically(index, collection_html(page), why)) {
        std::cerr << "[ERROR] Cannot create " << index << ": " << why << std::endl;
        return exit_failure;
    }
    // The first number counts all pairs of the list, also those without matches; the second counts
    // the files written in this run.
    std::cout << "Report saved to " << index << " (" << input.all_matches.size() << " pairs, " << drawings
              << " drawings, " << components.size() << (components.size() == 1 ? " component" : " components")
              << ")" << std::endl;
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // Options and file names may be mixed in any order. They are only collected in the loop, and
    // no file is opened before the whole command line has been accepted.
    std::vector<std::string> positional;
    std::string colmap_out;
    bool colmap = false;
    report_settings settings;
    // Kept in the order given, so that the message names the first one.
    std::vector<std::string> html_options;  // given, for the --colmap check
    bool log_given = false;

    // Whole-number options of the HTML report.
    struct number_option {
        const char* name;
        // Points into settings, so a parsed value needs no copying afterwards.
        std::size_t* value;
        bool given;
    };
    number_option numbers[] = {{"--max-lines", &settings.max_lines, false},
                               {"--min-edge-matches", &settings.min_edge_matches, false},
                               {"--max-pair-pages", &settings.max_pair_pages, false}};

    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            print_usage(std::cout);
            return EXIT_SUCCESS;
        }
        number_option* number = nullptr;
        for (number_option& o : numbers)
            if (arg == o.name) number = &o;
        if (arg == "--colmap" || arg == "--log" || number) {
            // The next argument is taken as the value whatever it looks like, so in "--log --help"
            // the log is named "--help" and no help is printed.
            if (k + 1 >= argc) return usage_error(arg + " needs a value");
            const std::string value = argv[++k];
            if (arg == "--colmap") {
                if (colmap) return usage_error("--colmap given twice");
                // A flag of its own, because the output name given may be an empty string.
                colmap = true;
                colmap_out = value;
            } else if (arg == "--log") {
                if (log_given) return usage_error("--log given twice");
                if (value.empty()) return usage_error("--log needs a file name");
                log_given = true;
                settings.logname = value;
                html_options.push_back(arg);
            } else {
                if (number->given) return usage_error(arg + " given twice");
                number->given = true;
                if (!parse_positive(value, *number->value))
                    return usage_error(arg + " needs a whole number from 1 to 999999999, not \"" + value + "\"");
                html_options.push_back(arg);
            }
            continue;
        }
        // A lone "-" and an empty argument count as file names here.
        if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option " + arg);
        positional.push_back(arg);
    }

    if (colmap) {
        if (!html_options.empty()) return usage_error(html_options.front() + " applies to the HTML report only");
        if (positional.size() != 2) return usage_error("--colmap OUT.txt takes LIST and MATCHES");
        return export_colmap(colmap_out, positional[0], positional[1]);
    }
    if (positional.size() != 3) return usage_error("expected LIST MATCHES OUTDIR");
    return write_report(positional[0], positional[1], positional[2], settings);
}
