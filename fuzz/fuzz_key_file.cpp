// Key-file reader: any bytes give either keypoints that match their header
// or one error line naming the file, never a crash or a leak.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/input_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    feature_set feats;
    std::string error;
    const bool ok = parse_key_file(reinterpret_cast<const char*>(data), size, "f.key", feats, error);
    if (!ok) {
        if (!feats.empty() || error.rfind("f.key: ", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (!error.empty()) std::abort();
    const std::size_t length = feats.empty() ? 0 : feats[0].descr.size();
    if (!feats.empty() && (length == 0 || length > static_cast<std::size_t>(max_descriptor_length))) std::abort();
    for (std::size_t k = 0; k < feats.size(); ++k) {
        const feature& f = feats[k];
        if (f.index != static_cast<int>(k) || f.descr.size() != length || f.is_misplaced || f.track_id) std::abort();
        if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.scale) || !std::isfinite(f.ori))
            std::abort();
        for (double v : f.descr)
            if (!std::isfinite(v)) std::abort();
    }
    return 0;
}
