// Key files from a COLMAP database, so that keypoints extracted by COLMAP can
// be matched from an image list, and the two worlds meet.
#pragma once

#include <string>

#include "colmap/colmap_database.h"
#include "io/match_types.h"

// A key file's text: "count 128", then per keypoint a line "row col scale ori"
// and its descriptor, 20 values a line. Positions, scales and orientations
// are written in the fewest digits that read back as the same float.
std::string key_file_text(const feature_set& feats);

// For every image of the database, the key file that an image list in outdir
// naming the image would read (outdir/<name without its extension>.key), in
// key-file pixels, and outdir/list.txt naming the images in image_id order.
// Every target must be absent or a regular file (no link, none on the way
// below outdir, not the database) before anything is written. Everything is
// written into a scratch folder in outdir first and moved into place when all
// of it is written, each old file set aside until every move succeeded, so a
// failure leaves outdir as it was; the scratch folder of a killed export is
// removed. Refuses names that would leave outdir, hold white space (a list
// cannot) or a control character, or share a key file with another image.
bool export_colmap_key_files(const colmap_database& db, const std::string& outdir, int& n_files,
                             std::string& error);
