// Scores the group matches, "balanced" (groups verified against the pair's
// geometry) and "dense" (verified and grown) on folders of keypoints with
// ground truth, per pair and pooled.
//
//   growth_eval DATA_DIR [--threads N] [--focal-factor X] [--option NAME=VALUE ...] [SET ...]
//
// DATA_DIR holds one folder per set with list.txt and either gt.json (the
// truth of images 0 and 1) or pairs.json (the true pairs of a longer list,
// every other pair showing different scenes). A match is right when its
// transfer error under a ground-truth H is below 3 px, or its symmetric
// epipolar distance under a ground-truth F is below 2 px. With --threads N
// every pair is verified and grown again on N threads at once and compared
// with the sequential result. --option changes one growth setting (its
// field name), to see how the figures depend on it. --focal-factor X
// calibrates the true pairs as focal length X * the larger image side,
// principal point at the centre (a guess, to exercise the essential matrix).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "growth/pair_geometry.h"
#include "growth/pair_verification.h"
#include "io/input_files.h"
#include "matcher/pair_matcher.h"

namespace {

// --- a small JSON reader, enough for gt.json and pairs.json --------------------------

struct json {
    // The kind says which of the members below holds the value; the others keep their defaults. A
    // fresh object is a JSON null.
    enum kind_t { null_v, number_v, string_v, bool_v, array_v, object_v } kind = null_v;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<json> items;
    std::vector<std::pair<std::string, json>> fields;

    // A linear search that returns the first of duplicate keys. It gives nullptr for a missing key
    // and also for a value that is no object, as its fields are empty. The pointer leads into this
    // object and lasts only as long as the fields stay unchanged.
    const json* get(const std::string& key) const {
        for (const auto& f : fields)
            if (f.first == key) return &f.second;
        return nullptr;
    }
};

// A recursive descent parser with a single cursor, at_: each helper moves it past what it has
// accepted, and value() calls itself for nested items. It keeps a reference to the text, which
// must outlive the reader.
class json_reader {
public:
    explicit json_reader(const std::string& s) : s_(s) {}
    // Succeeds only when one value and trailing white space use up the whole text, so "1 2" is
    // refused. After a failure, out may hold the part read so far.
    bool parse(json& out) {
        if (!value(out)) return false;
        skip();
        return at_ == s_.size();
    }

private:
    void skip() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    // Moves the cursor only on a full match, so value() can try one word after another from the
    // same place.
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    bool string(std::string& out) {
        if (s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size() && s_[at_] != '"') {
            // The backslash is dropped and the next character taken as it stands, so an escaped
            // quote does not end the string. Escapes are not translated: \n yields the letter n.
            if (s_[at_] == '\\' && at_ + 1 < s_.size()) ++at_;
            out += s_[at_++];
        }
        if (at_ >= s_.size()) return false;
        ++at_;
        return true;
    }
    bool value(json& v) {
        skip();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            v.kind = json::object_v;
            ++at_;
            skip();
            // Looking at s_[at_] is defined even when skip() has reached the end, because a
            // std::string has a null character at index size(); it matches no bracket and the
            // parse fails.
            if (s_[at_] == '}') return ++at_, true;
            for (;;) {
                skip();
                std::string key;
                if (!string(key)) return false;
                skip();
                if (s_[at_++] != ':') return false;
                json item;
                if (!value(item)) return false;
                v.fields.emplace_back(key, item);
                skip();
                // After a comma the loop demands another key, so a trailing comma before the
                // closing brace is an error.
                if (s_[at_] == ',') { ++at_; continue; }
                if (s_[at_] == '}') return ++at_, true;
                return false;
            }
        }
        if (c == '[') {
            v.kind = json::array_v;
            ++at_;
            skip();
            if (s_[at_] == ']') return ++at_, true;
            for (;;) {
                json item;
                if (!value(item)) return false;
                v.items.push_back(item);
                skip();
                // As with objects, a comma must be followed by a value: in "[1,]" the closing
                // bracket reaches strtod, which reads nothing, and the parse fails.
                if (s_[at_] == ',') { ++at_; continue; }
                if (s_[at_] == ']') return ++at_, true;
                return false;
            }
        }
        if (c == '"') {
            v.kind = json::string_v;
            return string(v.text);
        }
        if (literal("true")) { v.kind = json::bool_v; v.boolean = true; return true; }
        if (literal("false")) { v.kind = json::bool_v; return true; }
        if (literal("null")) return true;
        char* end = nullptr;
        // The words are ruled out by now, so the rest must be a number. strtod leaves end at the
        // start when it can convert nothing, which is how other characters are refused.
        v.number = std::strtod(s_.c_str() + at_, &end);
        if (end == s_.c_str() + at_) return false;
        v.kind = json::number_v;
        at_ = static_cast<std::size_t>(end - s_.c_str());
        return true;
    }
    const std::string& s_;
    std::size_t at_ = 0;
};

bool read_json(const std::string& path, json& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    // The text needs a name of its own, since the reader refers to it during the whole parse.
    const std::string text = ss.str();
    return json_reader(text).parse(out);
}

// True for anything stat can reach, folders included.
bool file_there(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// --- ground truth ---------------------------------------------------------------------

struct truth {
    // Decides how M is read: as a homography when true, otherwise as a fundamental matrix. M is
    // stored row by row.
    bool homography = false;
    double M[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool reverse = false;  // image i of the list is the truth's second image
    double size[2][2] = {{0, 0}, {0, 0}};  // width and height of the truth's two images
};

// Type and a 3 x 3 matrix are required. The image size is optional: without it the sizes stay 0,
// and the pair is later run without a calibration.
bool load_gt(const std::string& path, truth& t) {
    json g;
    if (!read_json(path, g)) return false;
    const json* type = g.get("type");
    const json* matrix = g.get("matrix");
    if (!type || !matrix || matrix->items.size() != 3) return false;
    // Any type other than "H" is taken as a fundamental matrix.
    t.homography = type->text == "H";
    if (const json* size = g.get("image_size"))
        for (int k = 0; k < 2 && k < static_cast<int>(size->items.size()); ++k)
            for (int d = 0; d < 2 && d < static_cast<int>(size->items[k].items.size()); ++d)
                t.size[k][d] = size->items[k].items[d].number;
    for (int r = 0; r < 3; ++r) {
        if (matrix->items[r].items.size() != 3) return false;
        for (int c = 0; c < 3; ++c) t.M[3 * r + c] = matrix->items[r].items[c].number;
    }
    return true;
}

// The true pairs of a set; every other pair of its list is cross-scene.
bool load_truths(const std::string& dir, std::map<std::pair<int, int>, truth>& truths) {
    // When both files exist, pairs.json wins and gt.json at the top of the folder is not used as
    // the set's truth.
    if (file_there(dir + "/pairs.json")) {
        json listing;
        if (!read_json(dir + "/pairs.json", listing) || !listing.get("pairs")) return false;
        for (const json& p : listing.get("pairs")->items) {
            truth t;
            if (!p.get("gt") || !load_gt(dir + "/" + p.get("gt")->text, t)) return false;
            t.reverse = p.get("reverse") && p.get("reverse")->boolean;
            // The key is the pair of list indices in the order given, and the lookup in main uses
            // the same order. A pair listed twice keeps its last truth.
            truths[{static_cast<int>(p.get("i")->number), static_cast<int>(p.get("j")->number)}] = t;
        }
        return true;
    }
    truth t;
    if (!load_gt(dir + "/gt.json", t)) return false;
    truths[{0, 1}] = t;
    return true;
}

bool is_right(const truth& t, const feature& fa, const feature& fb) {
    point_match m{fa.x, fa.y, fb.x, fb.y};
    // The truth maps its own first image to its second, so for a reversed pair the two points
    // change places before the error is measured.
    if (t.reverse) m = point_match{fb.x, fb.y, fa.x, fa.y};
    // Both limits are strict: an error of exactly 3 px, or 2 px for F, counts as wrong.
    return t.homography ? transfer_error(t.M, m) < 3.0 : symmetric_epipolar_distance(t.M, m) < 2.0;
}

int count_right(const truth* t, const match_group& ms, const feature_set& a, const feature_set& b) {
    // A pair without a truth shows different scenes, so none of its matches can be right.
    if (!t) return 0;
    int right = 0;
    for (const feature_match_track& m : ms) right += is_right(*t, a[m.first], b[m.second]) ? 1 : 0;
    return right;
}

// --- the run --------------------------------------------------------------------------

matcher_options demo_options() {
    // Fields not named here keep the defaults of matcher_options.
    matcher_options o;
    o.max_n_groups = 20;
    o.min_group_size = 5;
    o.neighbors = 5;
    o.quality_thresh_affine = 0.7;
    o.payoff_lambda_affine = 0.001;
    o.avg_payoff_thresh = 0.6;
    o.dyn_max_iters = 5000;
    o.dyn_toll = 1e-13;
    return o;
}

// Elapsed time on the steady clock, which adjustments of the system time do not affect.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct tally {
    long matches = 0, right = 0;
    double seconds = 0;
    void add(long m, long r, double s) { matches += m; right += r; seconds += s; }
};

std::string share(long right, long matches) {
    // No matches means no share; the dash also avoids dividing by zero. Otherwise 2 right of 3
    // prints as 0.667.
    if (matches == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(right) / matches);
    return buf;
}

const char* model_name(const two_view_model& m) {
    switch (m.kind) {
    case two_view_model::fundamental: return "F";
    case two_view_model::homography: return "H";
    case two_view_model::essential: return "E";
    default: return "-";
    }
}

// K of image `which` (0: the list's first image of the pair) from the truth's image size.
void guessed_calibration(const truth& t, int which, double factor, double* K) {
    // The sizes are stored in the truth's order, so for a reversed pair image 0 of the list takes
    // size[1].
    const int k = t.reverse ? 1 - which : which;
    const double w = t.size[k][0], h = t.size[k][1];
    const double f = factor * std::max(w, h);
    // Row by row, nine values. A 640 x 480 image with factor 1.2 gets f = 768 and the principal
    // point (320, 240).
    const double v[9] = {f, 0, w / 2, 0, f, h / 2, 0, 0, 1};
    std::copy(v, v + 9, K);
}

// What is needed to run a pair again later: the same inputs and seed, and the dense result to
// compare with. Images and calibrations are only pointed to, so main must keep them alive and in
// place until the threads have ended; the groups and the result are copies.
struct pair_job {
    std::string set;
    image_pair p;
    const feature_set* a;
    const feature_set* b;
    std::vector<match_group> groups;
    std::uint64_t seed;
    const double* K1;
    const double* K2;
    verified_pair dense;
};

// FNV-1a over the bytes of the matches and the model, to compare runs.
void digest(std::uint64_t& h, const verified_pair& v) {
    // Folds bytes into h, which is carried from pair to pair, so the order of pairs and of matches
    // counts. Members are added one at a time because hashing whole structs could take in padding
    // bytes with arbitrary values.
    auto add = [&h](const void* data, std::size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(data);
        for (std::size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 1099511628211ULL;
    };
    for (const feature_match_track& m : v.matches) {
        add(&m.first, sizeof m.first);
        add(&m.second, sizeof m.second);
    }
    add(v.model.matrix, sizeof v.model.matrix);
    add(&v.model.kind, sizeof v.model.kind);
}

bool same(const verified_pair& x, const verified_pair& y) {
    // The match counts must agree before the loop below may index both lists with one counter.
    if (x.matches.size() != y.matches.size() || x.accepted != y.accepted || x.reason != y.reason ||
        x.model.kind != y.model.kind || x.model.n_inliers != y.model.n_inliers)
        return false;
    // Compared without a tolerance: a repeated run has to give the very same numbers, not merely
    // close ones.
    for (int k = 0; k < 9; ++k)
        if (x.model.matrix[k] != y.model.matrix[k]) return false;
    for (std::size_t k = 0; k < x.matches.size(); ++k)
        if (x.matches[k].first != y.matches[k].first || x.matches[k].second != y.matches[k].second) return false;
    return true;
}

bool set_option(growth_options& o, const std::string& assignment) {
    // Splits at the first equals sign. False means that there is none or that the name is unknown;
    // the range of a value is left to gopt.check() in main.
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = assignment.substr(0, eq);
    // Converted before the name is known. Text that is no number gives 0, which robust_method
    // ignores as it reads the text itself.
    const double v = std::atof(assignment.c_str() + eq + 1);
    if (name == "robust_method") o.robust_method = assignment.substr(eq + 1) == "accurate" ? growth_options::accurate
                                                                                          : growth_options::magsac;
    else if (name == "max_epipolar_error") o.max_epipolar_error = v;
    else if (name == "max_transfer_error") o.max_transfer_error = v;
    else if (name == "max_h_inlier_ratio") o.max_h_inlier_ratio = v;
    else if (name == "min_matches") o.min_matches = static_cast<int>(v);
    else if (name == "max_descriptor_ratio") o.max_descriptor_ratio = v;
    else if (name == "similarity_radius") o.similarity_radius = v;
    else if (name == "max_scale_factor") o.max_scale_factor = v;
    else if (name == "max_orientation_diff") o.max_orientation_diff = v;
    else if (name == "similarity_groups") o.similarity_groups = static_cast<int>(v);
    else if (name == "grow_both_ways") o.grow_both_ways = v != 0;
    else return false;
    return true;
}

}  // namespace

// Runs all pairs one after another, printing a line for each and then the pooled figures, and
// repeats them on threads if asked. Returns 2 for bad arguments or settings, 1 for unreadable
// input or a differing repeat, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: growth_eval DATA_DIR [--threads N] [SET ...]" << std::endl;
        return 2;
    }
    const std::string data = argv[1];
    int threads = 0;
    double focal_factor = 0;
    growth_options gopt;
    std::vector<std::string> sets;
    for (int a = 2; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--threads" && a + 1 < argc) {
            threads = std::atoi(argv[++a]);
        } else if (arg == "--focal-factor" && a + 1 < argc) {
            focal_factor = std::atof(argv[++a]);
        } else if (arg == "--option" && a + 1 < argc) {
            // Assignments are applied in order, so a later one for the same setting replaces the
            // earlier.
            if (!set_option(gopt, argv[++a])) {
                std::cerr << "[ERROR] Unknown option assignment " << argv[a] << std::endl;
                return 2;
            }
        } else {
            sets.push_back(arg);
        }
    }
    if (sets.empty()) {
        DIR* d = opendir(data.c_str());
        if (!d) {
            std::cerr << "[ERROR] Cannot open " << data << std::endl;
            return 1;
        }
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The leading dot test leaves out the entries "." and ".." as well as hidden folders;
            // folders without a list.txt are passed over.
            if (name[0] != '.' && file_there(data + "/" + name + "/list.txt")) sets.push_back(name);
        }
        closedir(d);
        // readdir gives names in no fixed order. Sorting keeps the table, and the digests that
        // depend on the order of pairs, the same from run to run.
        std::sort(sets.begin(), sets.end());
    }

    const matcher_options mopt = demo_options();
    if (!gopt.check().empty()) {
        std::cerr << gopt.check() << std::endl;
        return 2;
    }
    tally t_groups, t_bal, t_dense, h_groups, h_bal, h_dense, f_groups, f_bal, f_dense;
    long cross_groups = 0, cross_bal = 0, cross_dense = 0;
    std::vector<std::vector<feature_set>> all_sets;
    // One element is added per set, so this capacity is enough and the outer vector does not
    // reallocate while jobs point at the feature sets inside it.
    all_sets.reserve(sets.size());
    std::vector<pair_job> jobs;
    std::uint64_t balanced_digest = 14695981039346656037ULL, dense_digest = balanced_digest;
    std::vector<std::vector<double>> calibrations;  // stable storage for the jobs' K
    calibrations.reserve(1024);

    std::printf("%-14s %-6s %-2s | %5s %5s %6s | %5s %5s %6s %-2s | %5s %5s %6s | %7s %7s %7s | %s\n", "set", "pair",
                "gt", "group", "right", "share", "bal", "right", "share", "md", "dense", "right", "share", "t_grp",
                "t_bal", "t_dns", "note");
    for (const std::string& set : sets) {
        const std::string dir = data + "/" + set;
        // Receives the messages of read_image_list about the list; they are not printed.
        std::ostringstream skipped;
        std::vector<list_entry> entries;
        std::string list_error;
        if (!read_image_list(dir + "/list.txt", entries, skipped, list_error)) {
            std::cerr << "[ERROR] " << list_error << std::endl;
            return 1;
        }
        std::vector<std::string> keys;
        for (const list_entry& e : entries) keys.push_back(e.key_path);
        all_sets.emplace_back();
        std::vector<feature_set>& fs = all_sets.back();
        // All images of the set are loaded before the first job takes an address in fs. Adding to
        // fs later could move the elements and leave those pointers dangling.
        for (const std::string& k : keys) {
            fs.emplace_back();
            std::string error;
            if (!read_key_file(k, fs.back(), error)) {
                std::cerr << "[ERROR] " << error << std::endl;
                return 1;
            }
        }
        std::map<std::pair<int, int>, truth> truths;
        if (!load_truths(dir, truths)) {
            std::cerr << "[ERROR] Cannot read the ground truth of " << dir << std::endl;
            return 1;
        }
        const int n = static_cast<int>(fs.size());
        for_each_pair(n, [&](image_pair p, std::size_t index) {
            const auto found = truths.find({p.i, p.j});
            const truth* tr = found == truths.end() ? nullptr : &found->second;
            // A fixed seed from the pair's index, kept in its job, lets the threaded repeat start
            // from the same random numbers: index 0 gets 1000.
            const std::uint64_t seed = 1000 + index;
            const double* K1 = nullptr;
            const double* K2 = nullptr;
            // Only true pairs with a known image size can be calibrated; for the others K1 and K2
            // stay null.
            if (focal_factor > 0 && tr && tr->size[0][0] > 0) {
                // One buffer of 18 values holds K1 and then K2. The pointers survive growth of the
                // outer vector, as moving an inner vector leaves its buffer where it is.
                calibrations.emplace_back(18);
                guessed_calibration(*tr, 0, focal_factor, calibrations.back().data());
                guessed_calibration(*tr, 1, focal_factor, calibrations.back().data() + 9);
                K1 = calibrations.back().data();
                K2 = K1 + 9;
            }

            // Generator, sink and carried state are new for each pair, so that a result does not
            // depend on the pairs matched before it.
            ostrel::seeded_random_source rng(seed);
            ostrel::discarding_sink sink;
            carried_state carried;
            const pair_context ctx{mopt, p, nullptr, nullptr, rng, sink, carried, nullptr};
            auto t0 = std::chrono::steady_clock::now();
            const pair_result r = match_image_pair(ctx, fs[p.i], fs[p.j], true);
            const double sec_grp = seconds_since(t0);

            t0 = std::chrono::steady_clock::now();
            // Both variants start from the same groups and seed and differ only in the flag before
            // the sink, false here and true for dense, so a difference in the figures comes from
            // growing.
            const verified_pair bal = grow_and_verify(gopt, fs[p.i], fs[p.j], r.groups, K1, K2, seed, false, sink);
            const double sec_bal = seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            const verified_pair dense = grow_and_verify(gopt, fs[p.i], fs[p.j], r.groups, K1, K2, seed, true, sink);
            const double sec_dns = seconds_since(t0);

            digest(balanced_digest, bal);
            digest(dense_digest, dense);
            const long g_m = static_cast<long>(r.matches.size()), g_r = count_right(tr, r.matches, fs[p.i], fs[p.j]);
            const long b_m = static_cast<long>(bal.matches.size()), b_r = count_right(tr, bal.matches, fs[p.i], fs[p.j]);
            const long d_m = static_cast<long>(dense.matches.size()), d_r = count_right(tr, dense.matches, fs[p.i], fs[p.j]);
            std::string pair_name = std::to_string(p.i) + "," + std::to_string(p.j);
            // The printed times include the group matching that each variant builds on: 0.5 s for
            // groups and 0.2 s for balanced show as 0.700.
            std::printf("%-14s %-6s %-2s | %5ld %5ld %6s | %5ld %5ld %6s %-2s | %5ld %5ld %6s | %7.3f %7.3f %7.3f | %s\n",
                        set.c_str(), pair_name.c_str(), tr ? (tr->homography ? "H" : "F") : "x", g_m, g_r,
                        share(g_r, g_m).c_str(), b_m, b_r, share(b_r, b_m).c_str(), model_name(bal.model), d_m, d_r,
                        share(d_r, d_m).c_str(), sec_grp, sec_grp + sec_bal, sec_grp + sec_dns, bal.accepted ? "" : bal.reason.c_str());
            std::fflush(stdout);
            if (tr) {
                t_groups.add(g_m, g_r, sec_grp);
                t_bal.add(b_m, b_r, sec_grp + sec_bal);
                t_dense.add(d_m, d_r, sec_grp + sec_dns);
                (tr->homography ? h_groups : f_groups).add(g_m, g_r, sec_grp);
                (tr->homography ? h_bal : f_bal).add(b_m, b_r, sec_grp + sec_bal);
                (tr->homography ? h_dense : f_dense).add(d_m, d_r, sec_grp + sec_dns);
            } else {
                // Every match between different scenes is wrong, so plain counts are enough and
                // these pairs stay out of the pooled shares.
                cross_groups += g_m;
                cross_bal += b_m;
                cross_dense += d_m;
            }
            jobs.push_back(pair_job{set, p, &fs[p.i], &fs[p.j], r.groups, seed, K1, K2, dense});
        });
    }

    // The last column divides dense by balanced right matches: 150 against 100 prints 1.500, and 0
    // stands in when balanced has none.
    auto line = [](const char* what, const tally& g, const tally& b, const tally& d) {
        std::printf("%-24s | %5ld %5ld %6s | %5ld %5ld %6s | %5ld %5ld %6s | dense/balanced right %.3f\n", what,
                    g.matches, g.right, share(g.right, g.matches).c_str(), b.matches, b.right,
                    share(b.right, b.matches).c_str(), d.matches, d.right, share(d.right, d.matches).c_str(),
                    b.right ? static_cast<double>(d.right) / b.right : 0.0);
    };
    std::printf("\npooled over the true pairs   groups (matches right share) | balanced | dense\n");
    line("all true pairs", t_groups, t_bal, t_dense);
    line("H pairs", h_groups, h_bal, h_dense);
    line("F pairs", f_groups, f_bal, f_dense);
    std::printf("cross-scene pairs: groups %ld, balanced %ld, dense %ld matches\n", cross_groups, cross_bal,
                cross_dense);
    std::printf("digest of all results: balanced %016llx, dense %016llx\n",
                static_cast<unsigned long long>(balanced_digest), static_cast<unsigned long long>(dense_digest));
    std::printf("time for all true pairs: groups %.2f s, balanced %.2f s, dense %.2f s\n", t_groups.seconds,
                t_bal.seconds, t_dense.seconds);

    if (threads > 0) {
        // Every pair again, many at once: the result must not change.
        std::atomic<std::size_t> next(0);
        // Counted by all workers at once, hence atomic.
        std::atomic<int> differing(0);
        std::vector<std::thread> pool;
        for (int w = 0; w < threads; ++w)
            pool.emplace_back([&] {
                // fetch_add hands each index to exactly one worker, without a lock; a worker stops
                // when its index lies past the last job.
                for (std::size_t k; (k = next.fetch_add(1)) < jobs.size();) {
                    // Each call has its own sink, while the jobs and options are shared and only
                    // read here.
                    ostrel::discarding_sink sink;
                    const pair_job& j = jobs[k];
                    const verified_pair again =
                        grow_and_verify(gopt, *j.a, *j.b, j.groups, j.K1, j.K2, j.seed, true, sink);
                    if (!same(again, j.dense)) differing.fetch_add(1);
                }
            });
        // The workers refer to local variables of main, so all must have ended before the count is
        // read and main returns.
        for (std::thread& t : pool) t.join();
        std::printf("on %d threads: %zu pairs, %d differ from the sequential run\n", threads, jobs.size(),
                    differing.load());
        return differing.load() == 0 ? 0 : 1;
    }
    return 0;
}
