// The COLMAP database of a pellanor-match run: where the images, keypoints
// and cameras come from (without a list), and where the matches and verified
// two-view geometries go. The database is written once, at the end of the
// run, from the journal, in one transaction: a run that fails or is stopped
// leaves it as it was, and the journal beside it lets the next run resume.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "collection/calibration.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "collection/image_list.h"
#include "collection/image_store.h"
#include "collection/journal.h"
#include "collection/match_options.h"

class colmap_run_database {
public:
    // Opens the database for writing and reads its images and cameras. Refuses
    // a database that is not COLMAP's or cannot be matched, one that cannot be
    // written, and one that already holds matches unless overwrite is set, so
    // that nothing is matched for a database that would refuse the matches.
    bool open(const match_settings& s, std::string& error);

    const std::string& path() const { return path_; }
    std::string journal_path() const { return path_ + ".pellanor-journal"; }

    // The database's images with keypoints as the run's images, by ascending
    // image_id; an image without keypoints is skipped with a "[SKIP]" line on err.
    bool load_images(image_list& list, image_store& store, std::ostream& err, std::string& error);

    // The database's images named by the list, whose key files must hold as
    // many keypoints as the database (the matches address its keypoints).
    bool find_listed_images(const image_list& list, const image_store& store, std::string& error);

    // Per run image: the calibration given on the command line, else the
    // pinhole part of its camera (known when COLMAP trusts its focal length),
    // else f = 1.2 x the camera's longer side and its centre. Identity when
    // the run uses no calibration.
    std::vector<image_calibration> calibrations(const match_settings& s) const;

    struct written {
        std::int64_t matches = 0;     // pairs with a matches row
        std::int64_t geometries = 0;  // pairs with a two_view_geometries row
        // After a failed write without overwrite: pairs with matches that
        // another program put into the database meanwhile.
        std::int64_t found_meanwhile = 0;
    };
    // Every finished pair of the journal, in pair order: its matches and, for a
    // pair with a verified model, the model with the matches as its inliers.
    bool write(const std::vector<image_pair>& pairs, run_journal& journal,
               const std::vector<image_calibration>& calibrations, bool overwrite, written& counts,
               std::string& error);

private:
    std::string path_;
    std::unique_ptr<colmap_database> db_;
    std::vector<colmap_image> images_;    // all of the database's, by image_id
    std::vector<colmap_camera> cameras_;
    std::vector<std::int64_t> trusted_focal_;  // camera ids with prior_focal_length set
    std::vector<const colmap_image*> run_images_;  // the run's image k
};
