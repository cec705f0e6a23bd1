#include "report/report_input.h"

#include <ostream>

#include "io/input_files.h"
#include "io/match_file.h"

namespace {

// The list rule of the matcher (input_files.h), keeping the names and image
// paths as well, so that image numbers agree with the match file.
bool read_listed_images(const std::string& listname, std::vector<listed_image>& images, std::ostream& err) {
    std::vector<list_entry> entries;
    std::string error;
    if (!read_image_list(listname, entries, err, error, nullptr, list_names::absolute_as_given)) {
        err << "[ERROR] " << error << std::endl;
        return false;
    }
    for (list_entry& e : entries) {
        listed_image img;
        img.name = std::move(e.name);
        img.image_path = std::move(e.image_path);
        img.key_path = std::move(e.key_path);
        images.push_back(std::move(img));
    }
    return true;
}

}  // namespace

bool load_report_input(const std::string& listname, const std::string& matchname, report_input& input,
                       std::ostream& err) {
    input = report_input();
    if (!read_listed_images(listname, input.images, err)) return false;

    std::vector<std::size_t> n_keypoints;
    feature_set feats;
    std::string error;
    for (listed_image& img : input.images) {
        if (!read_key_file(img.key_path, feats, error)) {
            err << "[ERROR] " << error << std::endl;
            return false;
        }
        // Only positions are drawn; the descriptors are dropped right away.
        img.points.reserve(feats.size());
        for (const feature& f : feats) img.points.emplace_back(f.x, f.y);
        n_keypoints.push_back(feats.size());
    }

    if (!read_matches(matchname, n_keypoints, input.all_matches, error, &input.has_block)) {
        err << "[ERROR] " << error << std::endl;
        return false;
    }
    return true;
}
