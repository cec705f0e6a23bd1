// SIFT keypoints and descriptors of one grey image with OpenCV, in the
// conventions of the key files and of COLMAP's byte descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/match_types.h"

namespace cv {
class Mat;
}

struct sift_settings {
    int max_features = 8000;
    int max_image_size = 3200;
    double contrast_threshold = 0.02;
    double edge_threshold = 10;
    bool root_sift = true;
};

struct image_features {
    int width = 0;  // of the image the keypoints are in (full size)
    int height = 0;
    feature_set keypoints;                // x, y, scale, orientation; no descriptors
    std::vector<std::uint8_t> descriptors;  // 128 bytes a keypoint, in keypoint order
};

constexpr int sift_descriptor_length = 128;

// The size the detector sees: the image shrunk so that its longest side is at
// most max_image_size, at least 1 x 1.
void detection_size(int width, int height, int max_image_size, int& w, int& h);

// Bytes the detection of a w x h image holds at most (OpenCV builds the whole
// pyramid of the doubled image at once), for the memory budget.
std::size_t sift_memory_estimate(int w, int h);

// Detects on grey (8-bit, one channel), shrunk first where it is larger than
// max_image_size, and gives the keypoints in grey's own pixels (pixel centres
// on integers, as the key files have them), strongest first, at most
// max_features. The result depends on the image and the settings alone: the
// caller runs it on one thread (OpenCV's own threads off).
void detect_sift(const cv::Mat& grey, const sift_settings& settings, image_features& out);

// One OpenCV descriptor (L2-normalised, times 512) as COLMAP's bytes: plain,
// the values rounded and clamped to 0-255; RootSIFT, the square root of the
// L1-normalised descriptor, times 512, rounded and clamped likewise.
void descriptor_to_bytes(const float* descriptor, bool root_sift, std::uint8_t* out);
