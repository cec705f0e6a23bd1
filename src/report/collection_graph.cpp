/*
 * Derives a status for each image pair from the match file's contents and, when given, a log of
 * the matching run, then groups images into connected components. With a log the two sources must
 * agree pair by pair, and the first contradiction ends in an error text instead of statuses. The
 * statuses are indexed by the pair number that for_each_pair supplies, and is_edge decides which
 * of them join two images.
 */
#include "report/collection_graph.h"

#include <algorithm>
#include <numeric>

namespace {

std::string pair_name(image_pair p) { return "[" + std::to_string(p.i) + "," + std::to_string(p.j) + "]"; }

// Union-find with path halving; the root of a set is its lowest image.
int find_root(std::vector<int>& parent, int x) {
    // Each step points a node at its grandparent, which shortens the path for later lookups: in
    // the chain 3, 2, 1, 0 a search from 3 relinks 3 to 1 and then ends at 0.
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

}  // namespace

// Without a log the verdict comes from the block flag and match count alone. Results are built in
// a local vector and swapped in at the end, so a failure leaves statuses empty, never half filled.
bool collect_pair_statuses(int n_images, const std::vector<match_group>& all_matches,
                           const std::vector<bool>& has_block, const std::vector<logged_pair>* log,
                           const std::string& logname, const std::string& matchname,
                           std::vector<pair_status>& statuses, std::string& error) {
    statuses.clear();
    std::vector<pair_status> out(pair_count(n_images));
    bool ok = true;
    for_each_pair(n_images, [&](image_pair pair, std::size_t p) {
        // Returning from the callback only ends the current pair, so this flag turns the remaining
        // calls into no-ops and preserves the first error message.
        if (!ok) return;
        pair_status& s = out[p];
        const std::size_t m = p < all_matches.size() ? all_matches[p].size() : 0;
        // A pair beyond the end of has_block counts as having a block only if it has matches.
        const bool block = p < has_block.size() ? has_block[p] : m > 0;
        s.matches = static_cast<std::uint32_t>(m);
        if (!log) {
            // A block with zero matches means the pair was tried without success, which is kept
            // apart from a pair with no block at all.
            s.kind = !block ? verdict_kind::not_tried : m > 0 ? verdict_kind::matched : verdict_kind::no_matches;
            return;
        }
        // Indexed without a bounds test, so the log must hold an entry for every pair of n_images,
        // including those it never mentions.
        const logged_pair& l = (*log)[p];
        if (!l.logged && !block) return;  // not tried
        if (!l.logged) {
            error = logname + ": has no lines of pair " + pair_name(pair) + ", which " + matchname +
                    " holds: the log is not of this match file";
            ok = false;
            return;
        }
        const std::string here = logname + ":" + std::to_string(l.line) + ": ";
        if (!block) {
            error = here + "pair " + pair_name(pair) + " has no block in " + matchname +
                    ": the log is not of this match file";
            ok = false;
            return;
        }
        if (l.matches != m) {
            error = here + "pair " + pair_name(pair) + " has " + std::to_string(l.matches) + " matches, but " +
                    std::to_string(m) + " in " + matchname + ": the log is not of this match file";
            ok = false;
            return;
        }
        s.kind = l.kind;
        s.verdict = l.verdict;
        // A failed pair's matches (if any) are the game's, unverified: their split is not told.
        s.split_known = l.kind != verdict_kind::failed;
        s.group_matches = static_cast<std::uint32_t>(l.group_matches);
    });
    if (!ok) return false;
    statuses.swap(out);
    return true;
}

// A failed pair is no edge however many matches it has, since those were not verified; plain
// matched pairs count.
bool is_edge(const pair_status& s, std::uint32_t min_matches) {
    if (s.matches < min_matches) return false;
    return is_verified(s.kind) || s.kind == verdict_kind::matched;
}

// Joins images by union-find over the accepted pairs and returns the components largest first,
// each listing its images in ascending order. An image without edges forms a component of its own.
std::vector<std::vector<int>> connected_components(int n_images, const std::vector<pair_status>& statuses,
                                                   std::uint32_t min_matches) {
    std::vector<int> parent(static_cast<std::size_t>(std::max(0, n_images)));
    std::iota(parent.begin(), parent.end(), 0);
    for_each_pair(n_images, [&](image_pair pair, std::size_t p) {
        if (p >= statuses.size() || !is_edge(statuses[p], min_matches)) return;
        const int a = find_root(parent, pair.i), b = find_root(parent, pair.j);
        // Linking the higher root under the lower keeps the lowest image as root, which the final
        // ordering relies on: roots 2 and 5 merge by setting parent[5] to 2.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    });
    std::vector<std::vector<int>> by_root(parent.size());
    // Filled by root number, so slots of images that are not roots stay empty and are skipped
    // below.
    for (int x = 0; x < n_images; ++x) by_root[find_root(parent, x)].push_back(x);
    std::vector<std::vector<int>> components;
    for (std::vector<int>& c : by_root)
        if (!c.empty()) components.push_back(std::move(c));
    // Roots are the lowest images, so the components are in order of their
    // first image already; a stable sort keeps that order among equal sizes.
    std::stable_sort(components.begin(), components.end(),
                     [](const std::vector<int>& a, const std::vector<int>& b) { return a.size() > b.size(); });
    return components;
}
