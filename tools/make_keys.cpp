// Writes the SIFT keypoints of an image as a key file ("count 128", then per
// keypoint "row col scale orientation" and 128 integer values), the layout
// and conventions of the bundled data: scale is OpenCV's keypoint size / 2,
// orientation in radians with the sign that makes a content rotation by b
// from one image to the other give ori_B - ori_A = b (x right, y down).
//
//   make_keys IMAGE OUT.key [--features N] [--resize FACTOR] [--contrast C] [--image OUT.jpg]
//
// --resize scales the image first (linear interpolation when enlarging), so
// that a small photo can give as many keypoints as a large one would; the
// written positions are those of the resized image. --contrast is OpenCV's
// contrast threshold (default 0.04); a lower one finds more keypoints.
// --image writes the (resized) image the keypoints belong to.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

int usage() {
    std::fprintf(stderr, "usage: make_keys IMAGE OUT.key [--features N] [--resize FACTOR] [--contrast C] [--image OUT.jpg]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string image_path = argv[1];
    const std::string out_path = argv[2];
    int n_features = 1000;
    double factor = 1.0;
    double contrast = 0.04;
    std::string image_out;
    for (int a = 3; a < argc; ++a) {
        const std::string opt = argv[a];
        if (a + 1 >= argc) return usage();
        if (opt == "--features")
            n_features = std::atoi(argv[++a]);
        else if (opt == "--resize")
            factor = std::atof(argv[++a]);
        else if (opt == "--contrast")
            contrast = std::atof(argv[++a]);
        else if (opt == "--image")
            image_out = argv[++a];
        else
            return usage();
    }
    if (n_features < 1 || !(factor > 0) || !(contrast > 0)) return usage();

    cv::Mat image = cv::imread(image_path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) {
        std::fprintf(stderr, "[ERROR] %s: cannot read the image\n", image_path.c_str());
        return 1;
    }
    if (factor != 1.0)
        cv::resize(image, image, cv::Size(), factor, factor, factor > 1 ? cv::INTER_LINEAR : cv::INTER_AREA);

    if (!image_out.empty() && !cv::imwrite(image_out, image)) {
        std::fprintf(stderr, "[ERROR] %s: cannot write the image\n", image_out.c_str());
        return 1;
    }

    cv::Ptr<cv::SIFT> sift = cv::SIFT::create(n_features, 3, contrast);
    std::vector<cv::KeyPoint> keys;
    cv::Mat descr;
    sift->detectAndCompute(image, cv::noArray(), keys, descr);

    FILE* out = std::fopen(out_path.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "[ERROR] %s: cannot write\n", out_path.c_str());
        return 1;
    }
    std::fprintf(out, "%zu 128\n", keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const cv::KeyPoint& kp = keys[k];
        // OpenCV's angle, in degrees, already has the sign of the key files.
        double ori = kp.angle * M_PI / 180.0;
        ori = std::remainder(ori, 2 * M_PI);
        std::fprintf(out, "%.2f %.2f %.2f %.3f\n", kp.pt.y, kp.pt.x, kp.size / 2.0, ori);
        const float* d = descr.ptr<float>(static_cast<int>(k));
        for (int i = 0; i < 128; ++i)
            std::fprintf(out, " %d%s", static_cast<int>(std::lround(d[i])), (i % 20 == 19 || i == 127) ? "\n" : "");
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
