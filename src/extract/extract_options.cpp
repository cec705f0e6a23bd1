/*
 * Turns the command line into extract_settings by way of a table that pairs each option name with
 * a reader. The parser splits arguments into options and positionals, looks each option up and
 * lets its reader check the value and store it. Readers return an empty string for success or the
 * reason for refusal, which the parser prefixes with the option and its value. Rules that involve
 * more than one argument are checked only after the whole line has been read.
 */
#include "extract/extract_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <ostream>

#include "io/number_parsing.h"

const char* const extract_tool_name = "pellanor-extract";
const char* const extract_tool_version = "1.0";

namespace {

// A decimal number, finite or not (the readers say which values they take).
bool to_double(const std::string& text, double& value) {
    bool finite = false;
    return decimal_number(text, value, finite);
}

// "512M", "4G", "1.5GiB", plain bytes; K/M/G/T are powers of 1024.
bool to_size(const std::string& text, std::size_t& bytes) {
    // Only digits and dots belong to the number, so a sign or leading space is refused at once,
    // and in 1e9 the rest, e9, is refused as a unit.
    std::size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    double number = 0;
    if (digits == 0 || !to_double(text.substr(0, digits), number)) return false;
    std::string unit = text.substr(digits);
    if (unit == "B") unit.clear();
    // GiB is cut to G. GB has two letters, is not cut and is refused below, so nobody gets powers
    // of 1024 where powers of 1000 might be meant.
    if (unit.size() == 3 && unit.compare(1, 2, "iB") == 0) unit.resize(1);
    double scale = 1;
    if (unit == "K" || unit == "k")
        scale = 1024.0;
    else if (unit == "M")
        scale = 1024.0 * 1024;
    else if (unit == "G")
        scale = 1024.0 * 1024 * 1024;
    else if (unit == "T")
        scale = 1024.0 * 1024 * 1024 * 1024;
    else if (!unit.empty())
        return false;
    const double value = number * scale;
    // Example: 1.5GiB gives 1.5 * 1073741824 = 1610612736 bytes. The negated test refuses NaN as
    // well as sizes under one byte, and the upper limit keeps the cast within a 64-bit size_t. A
    // fraction of a byte is cut off.
    if (!(value >= 1) || value > 9.0e18) return false;
    bytes = static_cast<std::size_t>(value);
    return true;
}

typedef std::function<std::string(const std::string&, extract_settings&)> option_reader;

// When takes_value is false the reader is called with an empty string and ignores it.
struct option_entry {
    const char* name;
    bool takes_value;
    option_reader read;
};

// An int or long long field; lo and hi lie within its type.
template <typename T>
option_reader whole(T extract_settings::*field, long long lo, long long hi) {
    // Captures by copy, since the reader lives in the table long after whole has returned. The
    // range is tested on the long long, before the cast, so a value too large for an int field is
    // refused and not wrapped.
    return [=](const std::string& v, extract_settings& s) -> std::string {
        long long x = 0;
        if (!whole_number(v, x) || x < lo || x > hi)
            return "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        s.*field = static_cast<T>(x);
        return "";
    };
}

option_reader positive_real(double extract_settings::*field) {
    return [=](const std::string& v, extract_settings& s) -> std::string {
        double x = 0;
        if (!to_double(v, x)) return "not a number";
        // Zero, negative numbers, infinity and NaN are all refused, and the field keeps its former
        // value.
        if (!std::isfinite(x) || !(x > 0)) return "must be a finite number above 0";
        s.*field = x;
        return "";
    };
}

const std::vector<option_entry>& option_table() {
    // Built on the first call and kept until the program ends, which lets the parser hold a
    // pointer to an entry. A new option needs a row here and its own text in print_extract_help.
    static const std::vector<option_entry> table = {
        {"--max-features", true, whole(&extract_settings::max_features, 1, 1000000)},
        {"--max-image-size", true, whole(&extract_settings::max_image_size, 16, 100000)},
        {"--contrast-threshold", true, positive_real(&extract_settings::contrast_threshold)},
        {"--edge-threshold", true, positive_real(&extract_settings::edge_threshold)},
        {"--root-sift", true,
         [](const std::string& v, extract_settings& s) -> std::string {
             if (v != "on" && v != "off") return "must be on or off";
             s.root_sift = v == "on";
             return "";
         }},
        {"--exif-orientation", true,
         [](const std::string& v, extract_settings& s) -> std::string {
             if (v != "on" && v != "off") return "must be on or off";
             s.exif_orientation = v == "on" ? extract_settings::orientation::honoured
                                            : extract_settings::orientation::ignored;
             return "";
         }},
        {"--max-pixels", true, whole(&extract_settings::max_pixels, 1, LLONG_MAX / 16)},
        {"--colmap-database", true,
         [](const std::string& v, extract_settings& s) -> std::string {
             // An empty name must not get through, because the parser reads an empty
             // colmap_database as the option not having been given.
             if (v.empty()) return "needs a file name";
             s.colmap_database = v;
             return "";
         }},
        {"--overwrite", false,
         [](const std::string&, extract_settings& s) {
             s.overwrite = true;
             return std::string();
         }},
        {"--threads", true, whole(&extract_settings::threads, 1, 1024)},
        {"--max-memory", true,
         [](const std::string& v, extract_settings& s) -> std::string {
             if (!to_size(v, s.max_memory)) return "must be a size such as 512M or 4G";
             return "";
         }},
    };
    return table;
}

}  // namespace

// Only help, version and a complete valid line set outcome; every error return sets the message
// and leaves outcome at its initial value.
extract_parse_result parse_extract_command_line(const std::vector<std::string>& args) {
    extract_parse_result result;
    std::vector<std::string> positional;
    for (std::size_t a = 0; a < args.size(); ++a) {
        const std::string& arg = args[a];
        // Arguments are taken from left to right, so --help wins over mistakes after it but not
        // over those before it.
        if (arg == "--help" || arg == "-h") {
            result.outcome = extract_parse_outcome::help;
            return result;
        }
        if (arg == "--version") {
            result.outcome = extract_parse_outcome::version;
            return result;
        }
        // Anything not starting with two dashes is positional, including words with a single dash
        // other than -h.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        const bool inline_value = arg.find('=') != std::string::npos;
        if (inline_value) {
            // Splits at the first equals sign only, so --colmap-database=a=b.db gives the value
            // a=b.db.
            name = arg.substr(0, arg.find('='));
            value = arg.substr(arg.find('=') + 1);
        }
        const option_entry* entry = nullptr;
        for (const option_entry& e : option_table())
            if (name == e.name) entry = &e;
        if (!entry) {
            result.error = name + ": unknown option";
            return result;
        }
        if (entry->takes_value && !inline_value) {
            if (a + 1 >= args.size()) {
                result.error = name + ": needs a value";
                return result;
            }
            // Takes the next argument whatever it looks like: in --threads --help, the reader of
            // --threads is handed --help as its value. Advancing a keeps it from being parsed
            // again.
            value = args[++a];
        } else if (!entry->takes_value && inline_value) {
            result.error = name + ": takes no value";
            return result;
        }
        // The reader writes straight into the result, so when an option is repeated the last value
        // stands.
        const std::string why = entry->read(value, result.settings);
        if (!why.empty()) {
            result.error = name + " " + value + ": " + why;
            return result;
        }
    }
    if (positional.size() != 1) {
        result.error = positional.empty() ? "an image folder or list is needed"
                                          : positional[1] + ": one image folder or list only";
        return result;
    }
    result.settings.input = positional[0];
    // Tested after the loop because --overwrite may come before --colmap-database on the line.
    if (result.settings.overwrite && result.settings.colmap_database.empty()) {
        result.error = "--overwrite: replaces a database, and asks for --colmap-database";
        return result;
    }
    result.outcome = extract_parse_outcome::run;
    return result;
}

// The defaults in brackets are typed into the text and not taken from extract_settings, so a
// changed default has to be changed here too.
void print_extract_help(std::ostream& os) {
    os << "usage: pellanor-extract IMAGE_DIR|LIST [options]\n"
          "\n"
          "SIFT keypoints of every image, written as NAME.key beside each image (Lowe's\n"
          "layout, as pellanor-match reads it) with IMAGE_DIR/list.txt naming the images\n"
          "in name order, or into a new COLMAP database.\n"
          "\n"
          "  --max-features N          most keypoints per image, the strongest (8000)\n"
          "  --max-image-size N        longest side the detector sees; larger images are\n"
          "                            shrunk first, keypoints given in full-image pixels (3200)\n"
          "  --contrast-threshold C    OpenCV's SIFT contrast threshold (0.02, COLMAP's peak\n"
          "                            threshold; lower finds more keypoints)\n"
          "  --edge-threshold E        OpenCV's SIFT edge threshold (10)\n"
          "  --root-sift on|off        RootSIFT descriptors, the square root of the L1-normalised\n"
          "                            descriptor, as COLMAP's extractor gives them (on; off:\n"
          "                            plain SIFT, L2-normalised)\n"
          "  --exif-orientation on|off turn each image as its EXIF orientation says first\n"
          "                            (on for key files; off for a COLMAP database, whose\n"
          "                            images COLMAP reads as stored)\n"
          "  --max-pixels N            images with more pixels are refused (250000000)\n"
          "  --colmap-database DB      write a new COLMAP database (images, cameras,\n"
          "                            keypoints, descriptors) instead of key files\n"
          "  --overwrite               replace an existing DB\n"
          "  --threads N               images extracted at once (every core)\n"
          "  --max-memory SIZE         memory the images being extracted may hold at once\n"
          "                            (half the memory; 512M, 4G)\n"
          "  --help, --version\n";
}
