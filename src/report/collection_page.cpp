/*
 * Builds the report's index page as one string of HTML with its styles, data and script inside.
 * Pair order is what holds it together: statuses, drawn flags, cell bytes and the script's own
 * loop all count pairs as (0,1), (0,2) and so on. pairs_to_draw is meant to run first, since its
 * flags feed both the table and the cell bytes. collection_html then tallies the statuses, writes
 * the legend, components and table, and embeds the packed bytes as base64 in a JSON element. The
 * script at the end decodes that element in the browser and paints the canvas.
 */
#include "report/collection_page.h"

#include <algorithm>
#include <sstream>

#include "report/text_escape.h"

// The position is the numeric value of verdict_kind, so a change to that enum must be carried into
// both this table and labels. The script gets the same array and picks the colour below the
// diagonal with the low four bits of a cell byte.
const std::array<const char*, verdict_kind_count> verdict_colours = {
    "#d9d9d9",  // not tried: light grey
    "#ffffff",  // no matches
    "#56b4e9",  // matched, not verified: sky blue
    "#0072b2",  // verified by F: blue
    "#009e73",  // verified by E: green
    "#cc79a7",  // verified by H: purple
    "#f4b68f",  // refused: pale vermilion, so that the verified pairs stand out
    "#000000",  // not matched: black
};
// Not a grey: anti-aliased text never takes it, so a screenshot finds the matrix by it.
const char* const diagonal_colour = "#8c6d46";
// Viridis, reversed: few matches pale, many dark.
const std::array<const char*, 6> count_ramp = {"#fde725", "#7ad151", "#22a884", "#2a788e", "#414487", "#440154"};

namespace {

// The script tests these flags as the plain numbers 16 and 32, so a change here must be made there
// too. Both lie above the four bits of the kind: kind 3 with matches and a drawing gives 0x33,
// that is 51, and 51 & 15 is 3 again.
const std::uint8_t has_matches_bit = 0x10;
const std::uint8_t drawn_bit = 0x20;

// Short names of the verdicts, as the page shows them.
const char* const labels[verdict_kind_count] = {
    "not tried", "no matches", "matched, not verified", "verified by F", "verified by E", "verified by H",
    "refused",   "not matched (error)"};

// Draws the matrix from the data element into the canvas and shows the cell
// under the pointer; a click opens the pair's drawing. Above the diagonal the
// match count, below it the verdict.
const char* const matrix_script = R"JS(
(function () {
  var d = JSON.parse(document.getElementById('matrix-data').textContent);
  var n = d.n, cell = d.cell, margin = d.margin;
  function bytes(s) { var b = atob(s), a = new Uint8Array(b.length); for (var k = 0; k < b.length; ++k) a[k] = b.charCodeAt(k); return a; }
  function rgb(h) { return [parseInt(h.substr(1, 2), 16), parseInt(h.substr(3, 2), 16), parseInt(h.substr(5, 2), 16)]; }
  var cls = bytes(d.cells), words = new DataView(bytes(d.counts).buffer);
  var np = n * (n - 1) / 2, count = new Uint32Array(np), group = new Uint32Array(np), q = 0, most = 0;
  for (var p = 0; p < np; ++p) if (cls[p] & 16) {
    count[p] = words.getUint32(8 * q, true); group[p] = words.getUint32(8 * q + 4, true); ++q;
    if (count[p] > most) most = count[p];
  }
  var verdict = d.verdict_colours.map(rgb), ramp = d.ramp.map(rgb), diagonal = rgb(d.diagonal);
  function ramp_at(c) {
    var t = most > 1 ? Math.log(c) / Math.log(most) : 1, x = t * (ramp.length - 1), k = Math.min(Math.floor(x), ramp.length - 2), f = x - k;
    return [0, 1, 2].map(function (e) { return Math.round(ramp[k][e] + f * (ramp[k + 1][e] - ramp[k][e])); });
  }
  var img = new ImageData(Math.max(n, 1), Math.max(n, 1)), px = img.data;
  function put(r, c, col) { var o = 4 * (r * n + c); px[o] = col[0]; px[o + 1] = col[1]; px[o + 2] = col[2]; px[o + 3] = 255; }
  function pair_of(i, j) { return i * n - i * (i + 1) / 2 + (j - i - 1); }
  p = 0;
  for (var i = 0; i < n; ++i) {
    put(i, i, diagonal);
    for (var j = i + 1; j < n; ++j, ++p) {
      var k = cls[p] & 15;
      put(i, j, count[p] > 0 ? ramp_at(count[p]) : verdict[k === 0 ? 0 : 1]);
      put(j, i, verdict[k]);
    }
  }
  var canvas = document.getElementById('matrix'), g = canvas.getContext('2d');
  var pixels = document.createElement('canvas');
  pixels.width = Math.max(n, 1); pixels.height = Math.max(n, 1);
  pixels.getContext('2d').putImageData(img, 0, 0);
  g.imageSmoothingEnabled = false;
  g.drawImage(pixels, margin, margin, n * cell, n * cell);
  g.strokeStyle = '#999999'; g.lineWidth = 1;
  g.strokeRect(margin - 0.5, margin - 0.5, n * cell + 1, n * cell + 1);
  if (margin > 1) {
    g.fillStyle = '#000000'; g.font = '10px sans-serif';
    var step = Math.max(1, Math.ceil(18 / cell));
    for (var t = 0; t < n; t += step) {
      g.textAlign = 'center'; g.textBaseline = 'bottom'; g.fillText(String(t), margin + (t + 0.5) * cell, margin - 3);
      g.textAlign = 'right'; g.textBaseline = 'middle'; g.fillText(String(t), margin - 3, margin + (t + 0.5) * cell);
    }
  }
  var info = document.getElementById('cell');
  function at(e) {
    var b = canvas.getBoundingClientRect();
    var c = Math.floor((e.clientX - b.left - margin) / cell), r = Math.floor((e.clientY - b.top - margin) / cell);
    if (r < 0 || c < 0 || r >= n || c >= n || r === c) return null;
    var i = Math.min(r, c), j = Math.max(r, c);
    return { i: i, j: j, p: pair_of(i, j) };
  }
  canvas.addEventListener('mousemove', function (e) {
    var a = at(e);
    if (!a) { info.textContent = d.hint; canvas.style.cursor = 'default'; return; }
    var c = cls[a.p], s = 'image ' + a.i + ' ' + d.names[a.i] + ' \u2013 image ' + a.j + ' ' + d.names[a.j] + ': ';
    s += count[a.p] + (count[a.p] === 1 ? ' match' : ' matches');
    if (count[a.p] > 0 && group[a.p] !== 0xffffffff) s += ' (' + group[a.p] + ' group, ' + (count[a.p] - group[a.p]) + ' grown)';
    s += '; ' + d.labels[c & 15] + (c & 32 ? '; click for the drawing' : '');
    info.textContent = s;
    canvas.style.cursor = c & 32 ? 'pointer' : 'default';
  });
  canvas.addEventListener('click', function (e) {
    var a = at(e);
    if (a && (cls[a.p] & 32)) window.location.href = 'pair_' + a.i + '_' + a.j + '.svg';
  });
})();
)JS";

// Only exactly one takes the singular, so zero reads "0 matches".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Shifts instead of a memory copy, so the low byte comes first whatever the machine's byte order:
// 300 becomes 2C 01 00 00. The script reads the words with getUint32(..., true), which expects
// just that.
void put_word(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

// The colour goes into the style attribute unescaped, which suits the constant colour strings
// passed here.
std::string swatch(const char* colour) {
    return std::string("<span class=\"swatch\" style=\"background:") + colour + "\"></span>";
}

}  // namespace

// The answer is one flag per status rather than a list of pairs, so that callers can ask by pair
// index.
std::vector<bool> pairs_to_draw(const std::vector<pair_status>& statuses, std::size_t max_pages) {
    std::vector<std::size_t> with_matches;
    for (std::size_t p = 0; p < statuses.size(); ++p)
        if (statuses[p].matches > 0) with_matches.push_back(p);
    // While all pairs with matches fit, no ranking is needed, as the result does not show the
    // order.
    if (with_matches.size() > max_pages) {
        // Stable because the indices were gathered in ascending order, so equal pairs keep pair
        // order. With max_pages 2 and pair 0 refused with 90 matches, pair 1 verified with 20 and
        // pair 2 verified with 35, the order is 2, 1, 0 and pair 0 gets no drawing.
        std::stable_sort(with_matches.begin(), with_matches.end(), [&](std::size_t a, std::size_t b) {
            const bool va = is_verified(statuses[a].kind), vb = is_verified(statuses[b].kind);
            if (va != vb) return va;
            return statuses[a].matches > statuses[b].matches;
        });
        with_matches.resize(max_pages);
    }
    // Turning the ranked list back into flags lets the table run in pair order, not by rank.
    std::vector<bool> drawn(statuses.size(), false);
    for (std::size_t p : with_matches) drawn[p] = true;
    return drawn;
}

std::vector<std::uint8_t> pair_cell_bytes(const std::vector<pair_status>& statuses, const std::vector<bool>& drawn) {
    std::vector<std::uint8_t> out(statuses.size());
    for (std::size_t p = 0; p < statuses.size(); ++p) {
        // The kind must stay below 16, or it would run into the flag bits.
        std::uint8_t b = static_cast<std::uint8_t>(statuses[p].kind);
        if (statuses[p].matches > 0) b |= has_matches_bit;
        // A drawn vector shorter than statuses counts as "no drawing" for the pairs past its end.
        if (p < drawn.size() && drawn[p]) b |= drawn_bit;
        out[p] = b;
    }
    return out;
}

std::vector<std::uint8_t> pair_count_bytes(const std::vector<pair_status>& statuses) {
    std::vector<std::uint8_t> out;
    for (const pair_status& s : statuses) {
        // A pair without matches takes no space here. The reader therefore steps forward by eight
        // bytes only at cells with has_matches_bit, which pair_cell_bytes sets by the same test;
        // were the two tests to differ, the later counts would go to the wrong pairs.
        if (s.matches == 0) continue;
        put_word(out, s.matches);
        // The all-ones word keeps an unknown split apart from a known one with zero group matches;
        // the script leaves out the group and grown numbers when it sees it.
        put_word(out, s.split_known ? s.group_matches : 0xFFFFFFFFu);
    }
    return out;
}

// Integer division: 100 images give 8 pixels, 1000 give 0, which is raised to 1, so beyond 800
// images the matrix grows wider than 800. The inner max keeps an empty list from dividing by zero;
// it gets 24.
int matrix_cell_size(int n_images) { return std::max(1, std::min(24, 800 / std::max(1, n_images))); }

// The four pointers of the input are followed without a check, so they must be set. statuses and
// drawn need one entry per pair of images, and components must hold valid image indices.
std::string collection_html(const collection_page_input& in) {
    const std::vector<drawn_image>& images = *in.images;
    const std::vector<pair_status>& statuses = *in.statuses;
    const std::vector<bool>& drawn = *in.drawn;
    const std::vector<std::vector<int>>& components = *in.components;
    const int n = static_cast<int>(images.size());
    const int cell = matrix_cell_size(n);
    // Image numbers beside the matrix when the cells are large enough to tell
    // apart; else room for the frame alone.
    const int margin = cell >= 8 ? 28 : 1;
    // The extra pixel leaves room for the frame's right and bottom edge. For 100 images the cell
    // is 8, the margin 28 and the side 28 + 800 + 1 = 829; for 101 the cell drops to 7, the margin
    // to 1 and the side to 709.
    const int side = margin + n * cell + 1;

    std::size_t by_kind[verdict_kind_count] = {};
    std::size_t total = 0, n_drawn = 0, with_matches = 0;
    // One pass gathers the numbers that the introduction, the verdict legend and the drawings
    // section print later.
    for (std::size_t p = 0; p < statuses.size(); ++p) {
        ++by_kind[static_cast<int>(statuses[p].kind)];
        total += statuses[p].matches;
        if (statuses[p].matches > 0) ++with_matches;
        // No length check here, unlike in pair_cell_bytes: drawn must be as long as statuses.
        if (drawn[p]) ++n_drawn;
    }

    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<title>Matches of " << xml_text(in.listname) << "</title>\n"
        << "<style>\n"
        << "body { font-family: sans-serif; margin: 1.5em; }\n"
        << "table { border-collapse: collapse; }\n"
        << "th, td { border: 1px solid #cccccc; padding: 3px 8px; text-align: left; }\n"
        << "td.count { text-align: right; }\n"
        << ".swatch { display: inline-block; width: 0.9em; height: 0.9em; border: 1px solid #999999;"
        << " vertical-align: -0.1em; margin: 0 0.3em 0 0.8em; }\n"
        << "canvas { display: block; margin: 0.5em 0; }\n"
        << "#cell { min-height: 1.3em; }\n"
        << "li { margin: 0.3em 0; }\n"
        << "</style>\n</head>\n<body>\n"
        << "<h1>Matches</h1>\n"
        << "<p>Image list <code>" << xml_text(in.listname) << "</code> (" << plural(n, "image", "images")
        << "), match file <code>" << xml_text(in.matchname) << "</code>: " << plural(statuses.size(), "pair", "pairs")
        << ", " << with_matches << " with matches, " << plural(total, "match", "matches")
        << ". ";
    // An empty logname is what stands for "no log" on the page; the verdict legend below goes by
    // the same test.
    if (in.logname.empty())
        out << "No log given: the verdicts are unknown (run <code>pellanor-match ... --log RUN.log</code> and give"
            << " <code>--log RUN.log</code> here to see them).</p>\n";
    else
        out << "Verdicts from the log <code>" << xml_text(in.logname) << "</code>.</p>\n";

    out << "<h2>Image \xC3\x97 image</h2>\n<p>Above the diagonal the number of matches (";
    // The bar takes its colours from count_ramp, which the script also gets, so legend and cells
    // agree. Both space the colours evenly over the logarithm: with a most of 10000, the middle of
    // the bar stands for 100 matches.
    out << "<span class=\"swatch\" style=\"background:linear-gradient(90deg";
    for (const char* c : count_ramp) out << "," << c;
    // Above the diagonal a pair without matches has just these two colours: the script uses entry
    // 0 for kind 0 and entry 1 for every other kind, whatever the verdict.
    out << ");width:5em\"></span>1 to the most, log scale; " << swatch(verdict_colours[1]) << "none;"
        << swatch(verdict_colours[0]) << "not tried), below it the verdict:";
    for (int k = 0; k < verdict_kind_count; ++k) {
        // The verification's verdicts are listed with a log even when no pair has them.
        const verdict_kind kind = static_cast<verdict_kind>(k);
        // A zero is worth telling for these kinds once a log is there, as in "refused (0)"; other
        // kinds without pairs are left out.
        const bool told = !in.logname.empty() && (is_verified(kind) || kind == verdict_kind::refused);
        if (by_kind[k] == 0 && !told) continue;
        out << swatch(verdict_colours[k]) << labels[k] << " (" << by_kind[k] << ")";
    }
    out << ". Row and column numbers are image numbers; click a cell to see the pair's drawing.</p>\n";
    out << "<canvas id=\"matrix\" width=\"" << side << "\" height=\"" << side << "\"></canvas>\n";
    // Kept in a variable because it is used twice: as the paragraph's first text, and in the JSON
    // for the script to put back when the pointer is on no pair.
    const std::string hint = "Point at a cell to see its pair.";
    out << "<p id=\"cell\">" << hint << "</p>\n";

    // Components.
    std::size_t alone = 0, largest = components.empty() ? 0 : components.front().size();
    // The comparison adds 0 or 1 per component. The largest size above is read from the front
    // because connected_components puts the largest first.
    for (const std::vector<int>& c : components) alone += c.size() == 1;
    out << "<h2>Components</h2>\n<p>Images tied together by pairs verified with at least "
        << plural(in.min_edge_matches, "match", "matches")
        << " (<code>--min-edge-matches</code>; pairs without a verdict count when they have as many matches, refused"
        << " and not matched pairs never): they can be reconstructed together. "
        << plural(components.size() - alone, "component", "components") << " of two or more images (the largest of "
        << largest << "), " << plural(alone, "image", "images") << " alone.</p>\n<ol>\n";
    for (const std::vector<int>& c : components) {
        // Images on their own are skipped here and gathered in one paragraph after the list.
        if (c.size() < 2) continue;
        out << "<li><b>" << c.size() << " images</b>: ";
        for (std::size_t k = 0; k < c.size(); ++k)
            out << (k ? ", " : "") << c[k] << "\xC2\xA0" << xml_text(images[c[k]].image->name);
        out << "</li>\n";
    }
    out << "</ol>\n";
    if (alone > 0) {
        out << "<p>Alone: ";
        // A flag instead of the loop index, since components passed over by the test must not
        // produce a comma.
        bool first = true;
        for (const std::vector<int>& c : components)
            if (c.size() == 1) {
                out << (first ? "" : ", ") << c[0] << "\xC2\xA0" << xml_text(images[c[0]].image->name);
                first = false;
            }
        out << "</p>\n";
    }

    // Pairs with a drawing.
    out << "<h2>Pair drawings</h2>\n<p>" << plural(n_drawn, "pair has", "pairs have") << " a drawing";
    // True only when the page limit has left some pairs out, so the note on the choice appears
    // just then.
    if (n_drawn < with_matches)
        out << " (at most " << in.max_pages << ", <code>--max-pair-pages</code>: verified pairs first, then those"
            << " with most matches; the other " << with_matches - n_drawn << " pairs with matches are in the matrix"
            << " only)";
    out << ", at most " << in.max_lines << " match lines each; group matches " << swatch(group_match_colour)
        << "and grown matches" << swatch(grown_match_colour) << "in their colours where the log tells them apart.</p>\n";
    if (n_drawn > 0) {
        out << "<table>\n<thead><tr><th>Pair</th><th>Image I</th><th>Image J</th><th>Matches</th><th>Group</th>"
            << "<th>Grown</th><th>Verdict</th></tr></thead>\n<tbody>\n";
        // The return inside the lambda skips one pair and goes on with the next. p is the pair's
        // index into statuses and drawn, while pair.i and pair.j index the images.
        for_each_pair(n, [&](image_pair pair, std::size_t p) {
            if (!drawn[p]) return;
            const pair_status& s = statuses[p];
            out << "<tr><td><a href=\"" << pair_file_name(pair.i, pair.j) << "\">" << pair.i << " " << pair.j
                << "</a></td><td>" << xml_text(images[pair.i].image->name) << "</td><td>"
                << xml_text(images[pair.j].image->name) << "</td><td class=\"count\">" << s.matches << "</td>";
            // The subtraction is unsigned and relies on group_matches being no more than matches.
            // The two empty cells in the other branch keep the verdict in its column.
            if (s.split_known)
                out << "<td class=\"count\">" << s.group_matches << "</td><td class=\"count\">"
                    << s.matches - s.group_matches << "</td>";
            else
                out << "<td></td><td></td>";
            // The log's own words are preferred and escaped; the fixed label steps in when there
            // are none. The swatch follows the kind either way.
            out << "<td>" << swatch(verdict_colours[static_cast<int>(s.kind)])
                << (s.verdict.empty() ? std::string(labels[static_cast<int>(s.kind)]) : xml_text(s.verdict))
                << "</td></tr>\n";
        });
        out << "</tbody>\n</table>\n";
    }

    // The matrix data: names, and the pairs as base64 bytes.
    const std::vector<std::uint8_t> cells = pair_cell_bytes(statuses, drawn);
    // Made from the same statuses as the cells, in the same order, because the script reads the
    // two side by side.
    const std::vector<std::uint8_t> counts = pair_count_bytes(statuses);
    // The JSON type keeps the browser from running the element; the script parses its text. The
    // keys written here are the fields it reads from d, so both must be renamed together. Colours
    // are quoted by hand as they are plain constants, while texts go through json_string.
    out << "<script type=\"application/json\" id=\"matrix-data\">{\"n\":" << n << ",\"cell\":" << cell
        << ",\"margin\":" << margin << ",\"hint\":" << json_string(hint) << ",\"diagonal\":\"" << diagonal_colour
        << "\",\"verdict_colours\":[";
    for (int k = 0; k < verdict_kind_count; ++k) out << (k ? "," : "") << "\"" << verdict_colours[k] << "\"";
    out << "],\"ramp\":[";
    for (std::size_t k = 0; k < count_ramp.size(); ++k) out << (k ? "," : "") << "\"" << count_ramp[k] << "\"";
    out << "],\"labels\":[";
    for (int k = 0; k < verdict_kind_count; ++k) out << (k ? "," : "") << json_string(labels[k]);
    out << "],\"names\":[";
    for (int i = 0; i < n; ++i) out << (i ? "," : "") << json_string(images[i].image->name);
    // Base64 lets raw bytes travel in a JSON string at four characters per three bytes: three
    // pairs need four characters of cells. The script undoes it with atob.
    out << "],\n\"cells\":\"" << base64(cells.data(), cells.size()) << "\",\n\"counts\":\""
        << base64(counts.data(), counts.size()) << "\"}</script>\n";
    // Last in the body because the script runs as soon as it is parsed and looks up the data
    // element, the canvas and the text line, which must exist by then.
    out << "<script>" << matrix_script << "</script>\n</body>\n</html>\n";
    return out.str();
}
