/*
 * Describes the command-line options in one table, which serves both the reading of arguments and
 * the help. A row joins an option's spelling with a reader that checks the argument and stores it
 * in a match_settings, a stage, a section heading and a function that words the help from the
 * settings it is given. The readers written here answer with an empty string for success and
 * otherwise with the words of the complaint, such as "must be magsac or accurate". The lookup
 * scans the table by name and hands out pointers into it, which stay valid because the table is
 * built once and is constant.
 */
#include "collection/option_table.h"

#include <climits>
#include <cstring>
#include <sstream>

#include "collection/memory_budget.h"
#include "collection/presets.h"
#include "collection/system_resources.h"

namespace {

// Radians in one degree. The angle option hands it to its reader as a factor, and its help text
// divides by it to get degrees back: 30 degrees are about 0.5236 radians.
const double degree = 3.14159265358979323846 / 180.0;

// The comparison is exact, so "MAGSAC" is refused. A refused word leaves the settings as they
// were.
std::string read_robust_method(const std::string& v, match_settings& s) {
    if (v == "magsac")
        s.growth.robust_method = growth_options::magsac;
    else if (v == "accurate")
        s.growth.robust_method = growth_options::accurate;
    else
        return "must be magsac or accurate";
    return "";
}

// The presets heading promises that options given beside a preset override it wherever they stand.
// Nothing here arranges that: the caller has to read --preset before the others.
std::string read_preset(const std::string& v, match_settings& s) {
    if (!apply_preset(v, s)) return "must be " + preset_names_text();
    return "";
}

// Accepts whatever it is given and changes nothing, so that options handled elsewhere still have a
// callable reader in their row.
std::string nothing_to_read(const std::string&, match_settings&) { return ""; }

std::string shown(double v) {
    std::ostringstream ss;
    ss << v;
    return ss.str();
}

// Gives the same two words the switches list as their argument, so a default in the help can be
// typed back as it is shown.
std::string on_off_text(bool on) { return on ? "on" : "off"; }

using help_text = std::function<std::string(const match_settings&)>;

// For help that does not depend on the settings. Only the pointer is captured, so the words must
// live as long as the table, as string literals do. A default named in such a text is fixed
// wording and has to be edited by hand when the setting's default changes.
help_text text(const char* words) {
    return [words](const match_settings&) { return std::string(words); };
}

// Section headings, shared by the rows below. The rows of a section stand together in the table,
// so a new option belongs beside the others of its section.
const char* const presets = "Presets (options given beside --preset override it, wherever they stand)";
const char* const matching = "Matching (the defaults are the demo settings; precise changes two)";
// The rows under this heading carry option_stage::verify and those under the growth heading
// option_stage::grow, which matches the condition in each heading. The rows of the other sections
// carry option_stage::any, --verify and --grow among them.
const char* const verification = "Pair geometry and verification (with --verify on)";
const char* const growth = "Growth (with --grow on)";
const char* const filter = "Epipolar filter";
const char* const colmap = "COLMAP database";
const char* const pairs = "Pairs (default: every pair)";
const char* const run = "Run";

}  // namespace

// The table is a local static: it is built on the first call, which C++ makes thread-safe, and
// lives until the program ends. Help functions run only when called, so defaults taken from
// settings, the core count and the memory budget are looked up at that moment and not when the
// table is built.
const std::vector<option_entry>& option_table() {
    using S = match_settings;
    using G = growth_options;
    // A row holds name, argument (nullptr for a plain switch), reader, stage, section, help and,
    // for --focal, a usage form naming the options that go with it. settings_field reaches a
    // member of the settings, growth_field one of their growth part. In real(), a limit marked
    // bound::none does not count, whatever number stands beside it: 0, closed, 0, none means "at
    // least 0". A range is written both in the reader and in the help, so change the two together.
    static const std::vector<option_entry> table = {
        {"--preset", "NAME", read_preset, option_stage::any, presets,
         [](const S&) {
             std::string t = preset_names_text() + "; default " + default_preset_name;
             // One indented line per preset, with the summaries aligned: "precise" has 7
             // characters, so its colon is followed by 3 spaces. A preset name may have 10
             // characters at most, because the subtraction is unsigned and would wrap to a huge
             // count beyond that.
             for (const match_preset& p : match_presets())
                 t += "\n  " + (p.name + std::string(":")).append(10 - std::strlen(p.name), ' ') + p.summary;
             return t;
         }},
        {"--verify", "on|off", on_off(settings_field(&S::verify)), option_stage::any, presets,
         text("fit the pair's geometry to its groups, keep the matches it explains, drop pairs it cannot "
              "explain; default on (off in precise)")},
        {"--grow", "on|off", on_off(settings_field(&S::grow)), option_stage::any, presets,
         text("add matches for the keypoints left that agree with the geometry and with the nearest groups; "
              "default on (dense)")},

        {"--max-groups", "N", integer(settings_field(&S::max_groups), 1, INT_MAX), option_stage::any, matching,
         text("most match groups per pair (at least 1); default 20")},
        {"--min-group-size", "N", integer(settings_field(&S::min_group_size), 3, INT_MAX), option_stage::any,
         matching, text("smallest group kept (at least 3); default 5 (precise 10)")},
        {"--neighbours", "N", integer(settings_field(&S::neighbours), 1, INT_MAX), option_stage::any, matching,
         text("nearest descriptor neighbours tried per keypoint (at least 1; also --neighbors); default 5")},
        {"--quality", "Q", real(settings_field(&S::quality), 0, bound::closed, 1, bound::open, "at least 0 and below 1"),
         option_stage::any, matching, text("share of the group's best a candidate needs to join it (0 <= Q < 1); default 0.7")},
        {"--payoff-lambda", "L", real(settings_field(&S::payoff_lambda), 0, bound::closed, 0, bound::none, "at least 0"),
         option_stage::any, matching,
         text("payoff decay per square pixel of transfer error (L >= 0); default 0.001 (precise 0.01)")},
        {"--min-average-payoff", "P",
         real(settings_field(&S::min_average_payoff), 0, bound::closed, 1, bound::closed, "from 0 to 1"),
         option_stage::any, matching, text("extraction stops below this average payoff (0 to 1); default 0.6")},
        {"--max-iterations", "N", integer(settings_field(&S::max_iterations), 1, INT_MAX), option_stage::any, matching,
         text("step limit of the game dynamics (at least 1); default 5000")},
        {"--tolerance-exponent", "E", integer(settings_field(&S::tolerance_exponent), 0, 300), option_stage::any,
         matching, text("the dynamics stop at a Nash error below 10^-E (0 to 300); default 13")},
        {"--game-candidates", "N", integer(settings_field(&S::max_game_candidates), 0, INT_MAX), option_stage::any,
         matching,
         [](const S& d) {
             // Zero is a valid value with a meaning of its own, all candidates, which is why this
             // reader starts at 0 while the other counts of this section start higher.
             return "a pair with more candidates plays its game on N of them, the most distinctive spread over "
                    "the image (0: all); default " + std::to_string(d.max_game_candidates);
         }},
        {"--game-memory", "SIZE", memory_size(settings_field(&S::max_game_memory), "16M or 1G"), option_stage::any,
         matching,
         [](const S& d) {
             return "payoffs a pair's game holds at most; a game that would need more plays on fewer "
                    "candidates; default " + format_memory_size(d.max_game_memory);
         }},

        {"--robust-method", "M", read_robust_method, option_stage::verify, verification,
         [](const S& d) {
             // Starting from a std::string makes each + a concatenation; two plain C strings could
             // not be added.
             return std::string("magsac (MAGSAC++) or accurate (graph-cut local optimisation) for F and H; "
                                "default ") + robust_method_name(d.growth.robust_method);
         }},
        {"--model-epipolar-px", "D",
         real(growth_field(&G::max_epipolar_error), 0, bound::open, 0, bound::none, "above 0"), option_stage::verify,
         verification,
         [](const S& d) {
             return "a match agrees with F or E within D pixels of symmetric epipolar distance (D > 0); default " +
                    shown(d.growth.max_epipolar_error);
         }},
        {"--model-transfer-px", "D",
         real(growth_field(&G::max_transfer_error), 0, bound::open, 0, bound::none, "above 0"), option_stage::verify,
         verification,
         [](const S& d) {
             // Continues the sentence of --model-epipolar-px, so the two rows have to stay next to
             // each other in this order.
             return "and with H within D pixels of transfer error (D > 0); default " +
                    shown(d.growth.max_transfer_error);
         }},
        {"--homography-ratio", "R",
         real(growth_field(&G::max_h_inlier_ratio), 0, bound::open, 1, bound::closed, "above 0 and at most 1"),
         option_stage::verify, verification,
         [](const S& d) {
             // The wording is "more than R", so equality is not enough: with R = 0.8 and 100
             // inliers of F, H needs 81. The reader allows R = 1 for the same reason that it
             // refuses 0: the ratio is a share of F's inliers.
             return "a plane or a pure rotation when H keeps more than R of F's inliers (F's are kept; growth "
                    "follows H when its pass finds more than R of F's) (0 < R <= 1); default " +
                    shown(d.growth.max_h_inlier_ratio);
         }},
        {"--essential-ratio", "R",
         real(growth_field(&G::max_e_f_inlier_ratio), 0, bound::open, 1, bound::closed, "above 0 and at most 1"),
         option_stage::verify, verification,
         [](const S& d) {
             // Applies only with a known calibration, and compares as --homography-ratio does,
             // with E in the place of H: at R = 0.8 and 100 inliers of F, 80 are too few and 81
             // suffice.
             return "with a known calibration, E instead of F when it keeps more than R of F's inliers "
                    "(0 < R <= 1); default " + shown(d.growth.max_e_f_inlier_ratio);
         }},
        {"--rotation-spread", "S",
         real(growth_field(&G::max_rotation_spread), 0, bound::closed, 1, bound::open, "at least 0 and below 1"),
         option_stage::verify, verification,
         [](const S& d) {
             return "H is a pure rotation when its calibrated singular values lie within S of each other "
                    "(0 <= S < 1); default " + shown(d.growth.max_rotation_spread);
         }},
        {"--fit-confidence", "C",
         real(growth_field(&G::fit_confidence), 0, bound::open, 1, bound::open, "above 0 and below 1"),
         option_stage::verify, verification,
         [](const S& d) {
             // Both ends are excluded. By the usual rule for random sampling, log(1-C) / log(1-p)
             // rounds are needed when a sample is clean with chance p: C = 0.99 and p = 0.1 give
             // 44, while C = 1 has no finite count.
             return "confidence of the robust fits of F, H and E: each stops once it has drawn a clean "
                    "sample with this chance (0 < C < 1); default " + shown(d.growth.fit_confidence);
         }},
        {"--fit-iterations", "N", integer(growth_field(&G::fit_max_iterations), 1, INT_MAX), option_stage::verify,
         verification,
         [](const S& d) {
             return "most rounds of the robust fits of F and H (at least 1); default " +
                    std::to_string(d.growth.fit_max_iterations);
         }},
        {"--essential-rounds", "N", integer(growth_field(&G::essential_rounds), 1, INT_MAX), option_stage::verify,
         verification,
         [](const S& d) {
             // Two different numbers: the first comes from a freshly made growth_options and is
             // the built-in value, the second from the settings passed in. They differ when those
             // settings hold another value, so do not replace one by the other.
             return "most five-point rounds of the fit of E (at least 1); beyond the first " +
                    std::to_string(growth_options().essential_rounds) +
                    " it stops at --fit-confidence; default " + std::to_string(d.growth.essential_rounds);
         }},
        {"--min-pair-matches", "N", integer(growth_field(&G::min_matches), 8, INT_MAX), option_stage::verify,
         verification,
         [](const S& d) {
             return "a pair with fewer matches that agree with its model gets none (at least 8); default " +
                    std::to_string(d.growth.min_matches);
         }},
        {"--max-false-alarms", "E",
         real(growth_field(&G::max_false_alarms), 0, bound::open, 0, bound::none, "above 0"), option_stage::verify,
         verification,
         [](const S& d) {
             // A smaller E is stricter: a pair whose expected count is 0.01 passes with E = 1 and
             // fails with E = 0.001. E = 0 is refused, since no count could lie below it.
             return "keep a pair only when fewer than E models would gather its inliers' regions at random "
                    "(a-contrario test; E > 0); default " + shown(d.growth.max_false_alarms);
         }},
        {"--evidence-grid", "N", integer(growth_field(&G::evidence_grid), 1, 1000), option_stage::verify,
         verification,
         [](const S& d) {
             // The number of regions grows with the square of N: 10 gives 100 per image, and the
             // upper limit of 1000 gives a million.
             return "regions of that test: an N x N grid over each image (1 to 1000); default " +
                    std::to_string(d.growth.evidence_grid);
         }},

        {"--guided", "on|off", on_off(growth_field(&G::guided)), option_stage::grow, growth,
         [](const S& d) {
             return "match every keypoint left over the whole image under the pair's model (the epipolar band "
                    "of F or E, the transfer disc of H), beside growth along the groups; default " +
                    on_off_text(d.growth.guided);
         }},
        {"--guided-ratio", "R",
         real(growth_field(&G::guided_ratio), 0, bound::open, 1, bound::closed, "above 0 and at most 1"),
         option_stage::grow, growth,
         [](const S& d) {
             // A lower R is stricter: a nearest distance of 0.6 against a second of 1.0 has the
             // ratio 0.6, which passes at R = 0.8 and fails at R = 0.5.
             return "ratio test among the keypoints the model allows (0 < R <= 1); default " +
                    shown(d.growth.guided_ratio);
         }},
        {"--guided-refits", "N", integer(growth_field(&G::guided_refits), 0, 100), option_stage::grow, growth,
         [](const S& d) {
             // Zero is allowed and means that the model is not refitted before the last pass.
             return "refits of the model on the matches so far before the last pass (0 to 100); default " +
                    std::to_string(d.growth.guided_refits);
         }},
        {"--guided-refit-ratio", "R",
         real(growth_field(&G::guided_refit_ratio), 0, bound::open, 1, bound::closed, "above 0 and at most 1"),
         option_stage::grow, growth,
         [](const S& d) {
             // Held in a field of its own, so setting --guided-ratio does not move it, nor the
             // other way round.
             return "the stricter ratio test of the matches a refit is made from (0 < R <= 1); default " +
                    shown(d.growth.guided_refit_ratio);
         }},
        {"--growth-ratio", "R",
         real(growth_field(&G::max_descriptor_ratio), 0, bound::open, 1, bound::closed, "above 0 and at most 1"),
         option_stage::grow, growth,
         [](const S& d) {
             return "ratio test of a candidate's two nearest descriptors (0 < R <= 1); default " +
                    shown(d.growth.max_descriptor_ratio);
         }},
        {"--growth-radius-px", "D",
         real(growth_field(&G::similarity_radius), 0, bound::open, 0, bound::none, "above 0"), option_stage::grow,
         growth,
         [](const S& d) {
             return "a nearby group's similarity must carry the keypoint within D pixels of its candidate "
                    "(D > 0); default " + shown(d.growth.similarity_radius);
         }},
        {"--growth-scale-factor", "F",
         real(growth_field(&G::max_scale_factor), 1, bound::open, 0, bound::none, "above 1"), option_stage::grow,
         growth,
         [](const S& d) {
             // Second part of a sentence that starts at --growth-radius-px and ends at
             // --growth-orientation-deg, so keep the three rows in order. The words in brackets
             // are fixed and hold for a factor of about 1.41421, the square root of 2; they need a
             // change if the default does.
             return "and its scale within a factor F (F > 1); default " + shown(d.growth.max_scale_factor) +
                    " (half an octave)";
         }},
        {"--growth-orientation-deg", "A",
         real(growth_field(&G::max_orientation_diff), 0, bound::open, 180, bound::closed, "above 0 and at most 180",
              degree),
         option_stage::grow, growth,
         [](const S& d) {
             // The setting is held in radians, so it is divided back into the degrees the user
             // types. The six digits of shown() also hide the rounding of that round trip, so
             // 29.99999999 prints as 30.
             return "and its orientation within A degrees (0 < A <= 180); default " +
                    shown(d.growth.max_orientation_diff / degree);
         }},
        {"--growth-groups", "N", integer(growth_field(&G::similarity_groups), 1, INT_MAX), option_stage::grow, growth,
         [](const S& d) {
             return "nearest groups that may vouch for a keypoint (at least 1); default " +
                    std::to_string(d.growth.similarity_groups);
         }},
        {"--growth-both-ways", "on|off", on_off(growth_field(&G::grow_both_ways)), option_stage::grow, growth,
         [](const S& d) {
             return "propose from the keypoints of both images; default " + on_off_text(d.growth.grow_both_ways);
         }},

        {"--filter", nullptr, flag(settings_field(&S::filter)), option_stage::any, filter,
         text("keep only the matches consistent with one essential matrix; default off")},
        {"--focal", "F", real(settings_field(&S::focal), 0, bound::open, 0, bound::none, "above 0"),
         option_stage::any, filter,
         text("calibration of every image, in pixels (F > 0); default per image: from the database's camera, "
              "else F = 1.2 x the longer side, (CX, CY) the centre, of the image file, or of the keypoints' "
              "extent without one. Verification uses a calibration given here or a database camera's known "
              "focal length (E); otherwise it fits F and H"),
         "--focal F --cx CX --cy CY"},
        {"--cx", "CX", real(settings_field(&S::cx), 0, bound::none, 0, bound::none, ""), option_stage::any, filter, {}},
        {"--cy", "CY", real(settings_field(&S::cy), 0, bound::none, 0, bound::none, ""), option_stage::any, filter, {}},
        {"--max-epipolar-distance", "D",
         real(settings_field(&S::max_epipolar_distance), 0, bound::open, 0, bound::none, "above 0"),
         option_stage::any, filter,
         [](const S& d) {
             return "largest epipolar distance kept, in pixels (D > 0); default " + shown(d.max_epipolar_distance);
         }},

        {"--colmap-database", "DB", path(settings_field(&S::colmap_database)), option_stage::any, colmap,
         text("read images, keypoints and cameras from DB (without LIST) and write matches and two-view "
              "geometries into it")},
        {"--overwrite", nullptr, flag(settings_field(&S::overwrite)), option_stage::any, colmap,
         text("replace the matches DB holds; without it a database with matches is refused before matching")},

        {"--pairs", "FILE", path(settings_field(&S::pairs_path)), option_stage::any, pairs,
         text("the pairs of FILE: one \"name_i name_j\" per line, names as in LIST, either order; blank lines "
              "and # comments skipped")},
        {"--sequential", "K", integer(settings_field(&S::sequential), 1, INT_MAX), option_stage::any, pairs,
         text("each image with the next K in list order (K >= 1)")},
        {"--retrieve", "K", integer(settings_field(&S::retrieve), 1, INT_MAX), option_stage::any, pairs,
         text("each image with the K images most similar to it by image retrieval (K >= 1): a vocabulary tree of "
              "RootSIFT words trained on the collection, tf-idf bags of words; the pairs of both directions, added "
              "to those of --pairs or --sequential")},
        {"--vocabulary", "FILE", path(settings_field(&S::vocabulary_path)), option_stage::any, pairs,
         text("with --retrieve: the vocabulary tree of FILE when it exists, else the one trained, written to FILE "
              "for later runs")},
        {"--vocabulary-branching", "B", integer(settings_field(&S::vocabulary_branching), 2, 256), option_stage::any,
         pairs,
         [](const S& d) {
             return "children per node of a tree trained (2 to 256); default " +
                    std::to_string(d.vocabulary_branching);
         }},
        {"--vocabulary-depth", "D", integer(settings_field(&S::vocabulary_depth), 1, 16), option_stage::any, pairs,
         [](const S& d) {
             // B and D alone do not fix the size of the tree. With B = 10 a node needs 20 training
             // descriptors to split, so a branch can end before level D, and the limit of 2
             // million descriptors bounds the tree even where B to the power D is astronomically
             // large.
             return "levels of a tree trained (1 to 16); default " + std::to_string(d.vocabulary_depth) +
                    " (a node splits while it holds at least 2 training descriptors per child; training takes "
                    "2 million descriptors at most, evenly from every image)";
         }},
        {"--retrieval-score", "S",
         [](const std::string& v, S& s) -> std::string {
             // Checked before anything is stored, so a wrong word leaves the setting alone. Past
             // this line the word is one of the two, and not being "l1" means cosine.
             if (v != "cosine" && v != "l1") return "must be cosine or l1";
             s.retrieval_l1 = v == "l1";
             return "";
         },
         option_stage::any, pairs,
         text("cosine (L2-normalised vectors, their dot product) or l1 (L1-normalised, their L1 distance); "
              "default cosine")},
        {"--retrieve-only", nullptr, flag(settings_field(&S::retrieve_only)), option_stage::any, pairs,
         text("write the chosen pairs to OUT as a pair file for --pairs, and match nothing")},

        {"--seed", "S", read_seed, option_stage::any, run,
         [](const S& d) {
             // Has a reader of its own because the seed uses the full unsigned 64-bit range, far
             // beyond the int limits given to integer() in the other rows.
             return "seed of the pairs' random streams (0 to 2^64-1); default " + std::to_string(d.seed);
         }},
        {"--threads", "N", integer(settings_field(&S::threads), 1, 1024), option_stage::any, run,
         [](const S&) {
             // Takes the number from the machine that prints the help and ignores the settings
             // passed in, so the text can differ from one computer to the next.
             return "matching threads (1 to 1024); default every core (here " + std::to_string(available_cores()) +
                    ")";
         }},
        {"--max-memory", "SIZE", memory_size(settings_field(&S::max_memory), "512M or 4G"), option_stage::any, run,
         [](const S&) {
             // Like the thread count, this default is asked of the system side and not of the
             // settings.
             return "memory of the run: each pair reserves what it may hold before it starts, e.g. 512M, 4G; "
                    "default " + default_memory_budget_text();
         }},
        {"--log", "FILE", path(settings_field(&S::log_path)), option_stage::any, run,
         text("the matcher's lines of every pair, pair by pair")},
        {"--verbose", nullptr, flag(settings_field(&S::verbose)), option_stage::any, run,
         text("a line \"[i,j] N matches in G groups\" per pair on standard output, with the verification's "
              "verdict")},
        // Read before every other option, so never through the table.
        {"--help", nullptr, nothing_to_read, option_stage::any, run, text("this text")},
        {"--version", nullptr, nothing_to_read, option_stage::any, run, text("the version")},
    };
    return table;
}

// Returns nullptr for an unknown name; otherwise a pointer into the table, which the caller must
// not delete. An option read as --neighbors comes back as the row named --neighbours, so messages
// built from the row show that spelling.
const option_entry* find_option(const std::string& name) {
    // The American spelling is accepted too.
    const std::string canonical = name == "--neighbors" ? "--neighbours" : name;
    // Compares whole names by content, so neither a shortened "--max" nor a joined "--focal=500"
    // finds a row. The scan is linear, which is enough for a table of this size.
    for (const option_entry& o : option_table())
        if (canonical == o.name) return &o;
    return nullptr;
}
