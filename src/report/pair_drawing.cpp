/*
 * Draws one image pair as an SVG: both images side by side, a line per shown match, circles at its
 * ends and a legend above. make_drawn_image comes first and settles each image's size, from the
 * file or else from its keypoints. pair_svg then collects the legend, has layout_pair turn sizes
 * and legend length into positions, and passes these to draw_pair. Texts are escaped when they
 * enter the legend, because draw_pair writes its lines as they are.
 */
#include "report/pair_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "report/image_size.h"
#include "report/text_escape.h"

namespace {

// Okabe-Ito colours without black: distinct for most colour-blind readers too.
// Neighbouring matches get different ones so that crossing lines stay apart.
const char* const line_colours[] = {"#e69f00", "#56b4e9", "#009e73", "#f0e442", "#0072b2", "#d55e00", "#cc79a7"};
// Taken from the array, so the palette can grow or shrink without touching the modulo in
// draw_pair.
const std::size_t n_line_colours = sizeof(line_colours) / sizeof(line_colours[0]);

// Short, locale-free decimal: at most two decimals, no trailing zeros.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    // 12.50 becomes 12.5, and 100.00 loses its zeros and then the point to become 100. Text
    // without a point, such as inf or nan, passes unchanged.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A tiny negative such as -0.001 prints as -0.00 and is trimmed to -0.
    if (s == "-0") s = "0";
    return s;
}

// Where everything goes in a pair drawing, in the drawing's units (image pixels).
struct pair_layout {
    double font = 0;
    double legend_height = 0;  // band above the images
    double gap = 0;            // between the two images
    double b_left = 0;         // x of the second image
    double width = 0;
    double height = 0;
    double line_width = 0;
    // Of the circles around the keypoints.
    double radius = 0;
    std::vector<std::string> legend;  // lines, already escaped
};

// For a height of 3000 the font is 83, the gap 60, the line width 7.5 and the radius 18.75; small
// images get the lower bounds instead. The taller image sets the height, and both hang from the
// same top edge.
pair_layout layout_pair(const drawn_image& a, const drawn_image& b, std::vector<std::string> legend) {
    pair_layout L;
    const double h = std::max(a.height, b.height);
    // Sizes follow the image height so that the legend and the marks stay
    // readable when the drawing is shown at the images' scale.
    L.font = std::max(14.0, std::round(h / 36.0));
    // Lines are 1.3 font sizes apart, as in draw_pair, and the extra 0.6 leaves room below the
    // last baseline. Two lines at font 83 need 83 * 3.2, rounded to 266.
    L.legend_height = legend.empty() ? 0.0 : std::round(L.font * (0.6 + 1.3 * legend.size()));
    L.gap = std::max(10.0, std::round(h / 50.0));
    L.b_left = a.width + L.gap;
    L.width = L.b_left + b.width;
    L.height = L.legend_height + h;
    L.line_width = std::max(1.0, h / 400.0);
    L.radius = std::max(2.5, h / 160.0);
    L.legend = std::move(legend);
    return L;
}

void draw_image(std::ostringstream& out, const drawn_image& img, double x, double y, const pair_layout& L) {
    if (img.found) {
        // With preserveAspectRatio off the picture fills exactly the box the keypoints are placed
        // in. The link is given twice because older SVG readers know only xlink:href.
        out << "<image x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << img.width << "\" height=\""
            << img.height << "\" preserveAspectRatio=\"none\" href=\"" << xml_text(img.href) << "\" xlink:href=\""
            << xml_text(img.href) << "\"/>\n";
        return;
    }
    out << "<rect class=\"image-missing\" x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << img.width
        << "\" height=\"" << img.height << "\" fill=\"#c8c8c8\" stroke=\"#888888\"/>\n";
    out << "<text x=\"" << num(x + img.width / 2.0) << "\" y=\"" << num(y + img.height / 2.0)
        << "\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"" << num(L.font) << "\" fill=\"#444444\">"
        << "no image file</text>\n";
}

// The drawing's content: images, lines, keypoint circles, legend. With the
// split known, the first n_group matches are drawn in the group colour and
// the rest in the grown colour; else neighbouring lines take turns through
// the palette.
void draw_pair(std::ostringstream& out, const drawn_image& a, const drawn_image& b, const match_group& matches,
               std::size_t max_lines, const pair_layout& L, bool split_known, std::size_t n_group) {
    // SVG paints in document order, so the white ground must come first and the lines after the
    // images.
    out << "<rect width=\"" << num(L.width) << "\" height=\"" << num(L.height) << "\" fill=\"#ffffff\"/>\n";
    if (!L.legend.empty()) {
        out << "<g class=\"legend\" font-family=\"sans-serif\" font-size=\"" << num(L.font) << "\" fill=\"#000000\">\n";
        for (std::size_t k = 0; k < L.legend.size(); ++k)
            out << "<text x=\"" << num(L.font * 0.4) << "\" y=\"" << num(L.font * (1.3 * (k + 1)))
                << "\" xml:space=\"preserve\">" << L.legend[k] << "</text>\n";
        out << "</g>\n";
    }
    const double top = L.legend_height;
    draw_image(out, a, 0.0, top, L);
    draw_image(out, b, L.b_left, top, L);

    // Keypoint coordinates put pixel centres on whole numbers; the drawn
    // image covers pixel k from k to k + 1.
    const std::vector<std::size_t> shown = even_subsample(matches.size(), max_lines);
    // Circles are collected apart during the same loop and appended after the lines, so that no
    // line covers a circle.
    std::ostringstream circles;
    out << "<g class=\"matches\" fill=\"none\" stroke-width=\"" << num(L.line_width) << "\" stroke-opacity=\"0.85\">\n";
    circles << "<g class=\"keypoints\" fill=\"none\" stroke-width=\"" << num(L.line_width) << "\">\n";
    for (std::size_t k = 0; k < shown.size(); ++k) {
        // first indexes the keypoints of a and second those of b; neither is checked here, so the
        // matches must belong to these two images in this order.
        const feature_match_track& m = matches[shown[k]];
        const std::pair<float, float>& p = a.image->points[static_cast<std::size_t>(m.first)];
        const std::pair<float, float>& q = b.image->points[static_cast<std::size_t>(m.second)];
        // Half a pixel moves the point to its pixel's centre: (10, 20) under a legend of 45 is
        // drawn at (10.5, 65.5). The second image also adds b_left.
        const std::string x1 = num(p.first + 0.5), y1 = num(top + p.second + 0.5);
        const std::string x2 = num(L.b_left + q.first + 0.5), y2 = num(top + q.second + 0.5);
        // The group test needs the index in the whole block, not k: of 10 matches with 4 in the
        // group and 5 shown, the indices are 0, 2, 4, 6, 8, and only 0 and 2 are group matches.
        // The palette goes by k, so that lines drawn one after the other differ.
        const char* colour = !split_known ? line_colours[k % n_line_colours]
                             : shown[k] < n_group ? group_match_colour
                                                  : grown_match_colour;
        out << "<line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2 << "\" y2=\"" << y2 << "\" stroke=\""
            << colour << "\"/>\n";
        circles << "<circle cx=\"" << x1 << "\" cy=\"" << y1 << "\" r=\"" << num(L.radius) << "\" stroke=\"" << colour
                << "\"/>\n";
        circles << "<circle cx=\"" << x2 << "\" cy=\"" << y2 << "\" r=\"" << num(L.radius) << "\" stroke=\"" << colour
                << "\"/>\n";
    }
    out << "</g>\n" << circles.str() << "</g>\n";
}

std::string image_label(const drawn_image& img, const char* side) {
    std::ostringstream s;
    s << xml_text(img.image->name) << " (image " << img.number << ", " << side << ")";
    return s.str();
}

}  // namespace

// The result keeps a pointer to image, which must therefore outlive it and stay in place.
drawn_image make_drawn_image(const listed_image& image, int number, const std::string& outdir) {
    drawn_image d;
    d.image = &image;
    d.number = number;
    d.found = read_image_size(image.image_path, d.width, d.height);
    if (d.found) {
        d.href = href_from(outdir, image.image_path);
        return d;
    }
    // Starting from zero means that an image without usable keypoints still gets a box of 1 by 1.
    // A largest x of 639.4 gives 639 + 1 = 640.
    double max_x = 0.0, max_y = 0.0;
    for (const std::pair<float, float>& p : image.points) {
        if (std::isfinite(p.first)) max_x = std::max(max_x, static_cast<double>(p.first));
        if (std::isfinite(p.second)) max_y = std::max(max_y, static_cast<double>(p.second));
    }
    // Extent of the pixels the keypoints lie in; capped so that a wild
    // coordinate cannot ask for an absurd drawing.
    const double cap = 1e6;
    // The cap is applied before the cast, so the value fits an int.
    d.width = static_cast<int>(std::min(cap, std::floor(max_x) + 1.0));
    d.height = static_cast<int>(std::min(cap, std::floor(max_y) + 1.0));
    return d;
}

// For m = 10 and max_lines = 4 the indices are 0, 2, 5, 7: ascending, without repeats as m is at
// least n, and below m. With n = 0 the loop does not run, so nothing is divided by zero.
std::vector<std::size_t> even_subsample(std::size_t m, std::size_t max_lines) {
    std::vector<std::size_t> idx;
    const std::size_t n = std::min(m, max_lines);
    idx.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        idx.push_back(n == m ? k : static_cast<std::size_t>(static_cast<unsigned long long>(k) * m / n));
    return idx;
}

// The page's script builds the same name by itself for a click on a cell, so the two must change
// together.
std::string pair_file_name(int i, int j) {
    std::ostringstream s;
    s << "pair_" << i << "_" << j << ".svg";
    return s.str();
}

std::string pair_svg(const drawn_image& a, const drawn_image& b, const match_group& matches, std::size_t max_lines,
                     const pair_status& status) {
    // A group count larger than the block is treated as no split at all, which keeps the grown
    // count below from wrapping round.
    const bool split_known = status.split_known && status.group_matches <= matches.size();
    const std::size_t n_group = split_known ? status.group_matches : 0;
    std::vector<std::string> legend;
    legend.push_back(image_label(a, "left") + " \xE2\x80\x93 " + image_label(b, "right"));
    std::ostringstream count;
    count << matches.size() << (matches.size() == 1 ? " match" : " matches");
    if (matches.size() > max_lines)
        count << "; " << max_lines << " drawn, an even subsample (at most " << max_lines << " lines)";
    legend.push_back(count.str());
    if (split_known) {
        // The coloured squares are the key to the line colours. This markup works because legend
        // lines are not escaped again later.
        std::ostringstream split;
        split << "<tspan fill=\"" << group_match_colour << "\">\xE2\x96\xA0 " << n_group << " group "
              << (n_group == 1 ? "match" : "matches") << "</tspan>   <tspan fill=\"" << grown_match_colour
              << "\">\xE2\x96\xA0 " << matches.size() - n_group << " grown</tspan>";
        legend.push_back(split.str());
    }
    if (!status.verdict.empty()) legend.push_back("Pair verification: " + xml_text(status.verdict));
    for (const drawn_image* img : {&a, &b})
        if (!img->found)
            legend.push_back("no image file for " + xml_text(img->image->name) +
                             ": grey box as large as its keypoints' extent");

    // Only now, as the number of legend lines decides how far down the images start.
    const pair_layout L = layout_pair(a, b, legend);
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\""
        << num(L.width) << "\" height=\"" << num(L.height) << "\" viewBox=\"0 0 " << num(L.width) << " "
        << num(L.height) << "\">\n";
    out << "<title>" << xml_text(a.image->name) << " \xE2\x80\x93 " << xml_text(b.image->name) << ": "
        << count.str() << "</title>\n";
    draw_pair(out, a, b, matches, max_lines, L, split_known, n_group);
    out << "</svg>\n";
    return out.str();
}
