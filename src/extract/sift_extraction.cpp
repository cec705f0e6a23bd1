#include "extract/sift_extraction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// OpenCV detects on the image doubled in size and halves the positions it
// finds there, but the doubling maps a pixel centre x of the image to 2x +
// 1/2 of the doubled one: every position comes out a quarter pixel too far
// right and down (measured: a Gaussian blob centred on pixel (200, 190) is
// found at (200.24, 190.24) at every scale).
constexpr float doubling_offset = 0.25f;

std::uint8_t byte_of(double v) {
    const double r = std::round(v);
    return static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

}  // namespace

void detection_size(int width, int height, int max_image_size, int& w, int& h) {
    w = width;
    h = height;
    const int longest = std::max(width, height);
    if (longest <= max_image_size) return;
    const double scale = static_cast<double>(max_image_size) / longest;
    w = std::max(1, static_cast<int>(std::lround(width * scale)));
    h = std::max(1, static_cast<int>(std::lround(height * scale)));
}

std::size_t sift_memory_estimate(int w, int h) {
    // Doubled image in float: 16 bytes a pixel; 6 Gaussian and 5 difference
    // images per octave, 4/3 over all octaves: about 235 bytes a pixel.
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 240 + (std::size_t(16) << 20);
}

void descriptor_to_bytes(const float* descriptor, bool root_sift, std::uint8_t* out) {
    if (!root_sift) {
        for (int d = 0; d < sift_descriptor_length; ++d) out[d] = byte_of(descriptor[d]);
        return;
    }
    double l1 = 0;
    for (int d = 0; d < sift_descriptor_length; ++d) l1 += std::fabs(static_cast<double>(descriptor[d]));
    for (int d = 0; d < sift_descriptor_length; ++d)
        out[d] = l1 > 0 ? byte_of(512.0 * std::sqrt(std::fabs(static_cast<double>(descriptor[d])) / l1)) : 0;
}

void detect_sift(const cv::Mat& grey, const sift_settings& settings, image_features& out) {
    out = image_features();
    out.width = grey.cols;
    out.height = grey.rows;
    int w = 0, h = 0;
    detection_size(grey.cols, grey.rows, settings.max_image_size, w, h);
    cv::Mat small;
    if (w != grey.cols || h != grey.rows)
        cv::resize(grey, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    else
        small = grey;

    const cv::Ptr<cv::SIFT> sift =
        cv::SIFT::create(settings.max_features, 3, settings.contrast_threshold, settings.edge_threshold, 1.6);
    std::vector<cv::KeyPoint> keys;
    cv::Mat descriptors;
    sift->detectAndCompute(small, cv::noArray(), keys, descriptors);

    // Strongest first, ties broken by position, scale and angle: an order
    // that does not depend on how OpenCV gathered them. OpenCV keeps every
    // keypoint tied with the last one kept, so the count is cut here.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const cv::KeyPoint& p = keys[a];
        const cv::KeyPoint& q = keys[b];
        if (p.response != q.response) return p.response > q.response;
        if (p.pt.y != q.pt.y) return p.pt.y < q.pt.y;
        if (p.pt.x != q.pt.x) return p.pt.x < q.pt.x;
        if (p.size != q.size) return p.size < q.size;
        if (p.angle != q.angle) return p.angle < q.angle;
        return a < b;
    });
    if (order.size() > static_cast<std::size_t>(settings.max_features)) order.resize(settings.max_features);

    // Back to the full image: pixel corners scale, so centres move by half a pixel each way.
    const double sx = static_cast<double>(grey.cols) / w;
    const double sy = static_cast<double>(grey.rows) / h;
    const double s_scale = 0.5 * (sx + sy);
    const double pi = 3.14159265358979323846;
    out.keypoints.reserve(order.size());
    out.descriptors.resize(order.size() * sift_descriptor_length);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const cv::KeyPoint& kp = keys[order[k]];
        const double x = (static_cast<double>(kp.pt.x) - doubling_offset + 0.5) * sx - 0.5;
        const double y = (static_cast<double>(kp.pt.y) - doubling_offset + 0.5) * sy - 0.5;
        feature f(static_cast<float>(x), static_cast<float>(y), static_cast<int>(k));
        // OpenCV's size is the diameter, twice the scale of Lowe's keypoints;
        // its angle, in degrees, already has the key files' sign (y down).
        f.scale = static_cast<float>(0.5 * kp.size * s_scale);
        f.ori = static_cast<float>(std::remainder(kp.angle * pi / 180.0, 2 * pi));
        out.keypoints.push_back(f);
        descriptor_to_bytes(descriptors.ptr<float>(static_cast<int>(order[k])), settings.root_sift,
                            &out.descriptors[k * sift_descriptor_length]);
    }
}
