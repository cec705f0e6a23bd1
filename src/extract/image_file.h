// One image file: its bytes read once, its size from the header, its pixels
// as 8-bit grey (turned as its EXIF tag asks, where wanted), and the focal
// length its EXIF data gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

// Reads the whole file (a regular file). False, with why set ("cannot be read
// (...)", "empty file", ...), otherwise.
bool read_image_bytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why);

// Width and height as stored (before any EXIF rotation), from the header
// alone; false for a format whose header is not read here (then only the
// decoded image tells).
bool image_header_size(const std::vector<std::uint8_t>& bytes, int& width, int& height);

// Decodes to 8-bit grey: colour, CMYK, palette and 16-bit images are
// converted; turned as the EXIF orientation says when orient is set. False,
// with why set, when the bytes are no image OpenCV can decode or the decoded
// image has more than max_pixels pixels. The caller refuses an image whose
// header (image_header_size) says so before it decodes it.
bool decode_grey(const std::vector<std::uint8_t>& bytes, long long max_pixels, bool orient, cv::Mat& grey,
                 std::string& why);

// "W x H pixels, more than the limit of N (--max-pixels)".
std::string too_many_pixels(long long width, long long height, long long max_pixels);

// The focal length in pixels of the image as decoded (width x height, after
// the EXIF rotation; stored_width is the file's own, before it) from a JPEG's EXIF data: FocalLengthIn35mmFilm over the
// 35 mm frame's diagonal, else FocalLength with FocalPlaneXResolution (its
// pixels scaled to the file's own width when PixelXDimension says the two
// differ). 0 when the file says neither, or something implausible.
double exif_focal_length(const std::vector<std::uint8_t>& bytes, int stored_width, int width, int height);
