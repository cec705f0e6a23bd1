/*
 * Reads an image file into memory and gets from those bytes the stored size, the grey pixels and a
 * focal length in pixels. The bytes are read once and passed to each step, so the cheap header
 * check can come before the costly decoding. stb_image reads the header, OpenCV decodes and
 * libexif supplies the tags. Reading and decoding report failure through a reason string, whereas
 * an unknown focal length is simply 0.
 */
#include "extract/image_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include <libexif/exif-data.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stb/stb_image.h>

#include "io/file_streams.h"

namespace {

// The diagonal of the 36 x 24 mm frame: 35 mm equivalents are defined on it.
const double frame_diagonal_mm = 43.2666;

bool is_jpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

// Owns the parsed EXIF data and drops its reference on destruction; copying is disabled because
// two owners would drop it twice.
class exif_reader {
public:
    explicit exif_reader(const std::vector<std::uint8_t>& bytes)
        : data_(exif_data_new_from_data(bytes.data(), static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), UINT_MAX)))) {
        // Multi-byte values are stored in the file's own byte order, so number() needs it to read
        // them.
        if (data_) order_ = exif_data_get_byte_order(data_);
    }
    ~exif_reader() {
        if (data_) exif_data_unref(data_);
    }
    exif_reader(const exif_reader&) = delete;
    exif_reader& operator=(const exif_reader&) = delete;

    // The tag's first value as a number, 0 when absent or of another kind.
    double number(ExifTag tag) const {
        if (!data_) return 0;
        ExifEntry* e = exif_data_get_entry(data_, tag);
        if (!e || e->components < 1 || !e->data) return 0;
        const unsigned size = exif_format_get_size(e->format);
        // An entry shorter than one value of its format would be read past its end.
        if (size == 0 || e->size < size) return 0;
        switch (e->format) {
        case EXIF_FORMAT_SHORT:
            return exif_get_short(e->data, order_);
        case EXIF_FORMAT_LONG:
            return exif_get_long(e->data, order_);
        case EXIF_FORMAT_RATIONAL: {
            const ExifRational r = exif_get_rational(e->data, order_);
            // A zero denominator gives 0, which callers treat like a missing tag.
            return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0;
        }
        case EXIF_FORMAT_SRATIONAL: {
            const ExifSRational r = exif_get_srational(e->data, order_);
            return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0;
        }
        default:
            return 0;
        }
    }

private:
    ExifData* data_;
    ExifByteOrder order_ = EXIF_BYTE_ORDER_MOTOROLA;
};

}  // namespace

bool read_image_bytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why) {
    bytes.clear();
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(path, not_regular, error_number, size);
    if (fd < 0) {
        why = not_regular ? "not a regular file" : "cannot be read (" + system_reason(error_number) + ")";
        return false;
    }
    // OpenCV decodes from a buffer an int can measure, and no image file of a
    // pixel count worth extracting needs more.
    if (size > static_cast<off_t>(INT_MAX)) {
        close(fd);
        why = "a file of " + std::to_string(static_cast<long long>(size)) +
              " bytes, more than the 2 GiB an image file may have here";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(std::max<off_t>(size, 0)));
    std::size_t done = 0;
    // read() may return less than asked, so it goes on until the buffer is full, starting again
    // after a signal.
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is built before close(), which may change errno.
            why = "cannot be read (" + system_reason(errno) + ")";
            close(fd);
            return false;
        }
        // The file ended before the size seen at opening; the buffer is then cut to what was read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    if (bytes.empty()) {
        why = "empty file (0 bytes), no image";
        return false;
    }
    return true;
}

bool image_header_size(const std::vector<std::uint8_t>& bytes, int& width, int& height) {
    int channels = 0;
    if (bytes.size() > INT_MAX) return false;
    return stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels) == 1 &&
           width > 0 && height > 0;
}

std::string too_many_pixels(long long width, long long height, long long max_pixels) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the limit of " +
           std::to_string(max_pixels) + " (--max-pixels)";
}

bool decode_grey(const std::vector<std::uint8_t>& bytes, long long max_pixels, bool orient, cv::Mat& grey,
                 std::string& why) {
    try {
        // Wraps the bytes without copying them, hence the const_cast. The size fits an int because
        // read_image_bytes refuses larger files.
        const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8U, const_cast<std::uint8_t*>(bytes.data()));
        // IMREAD_GRAYSCALE gives 8 bits whatever the file's depth and colours,
        // and applies the EXIF orientation unless told not to.
        grey = cv::imdecode(raw, cv::IMREAD_GRAYSCALE | (orient ? 0 : cv::IMREAD_IGNORE_ORIENTATION));
    } catch (const cv::Exception&) {
        grey.release();
    }
    if (grey.empty()) {
        why = "not an image file that can be decoded (JPEG, PNG, TIFF, BMP, WebP, PNM, JPEG 2000)";
        return false;
    }
    // Catches images whose header could not be read, as their size is known only now.
    if (static_cast<long long>(grey.cols) * grey.rows > max_pixels) {
        why = too_many_pixels(grey.cols, grey.rows, max_pixels);
        grey.release();
        return false;
    }
    if (grey.type() != CV_8UC1) grey.convertTo(grey, CV_8U);
    return true;
}

double exif_focal_length(const std::vector<std::uint8_t>& bytes, int stored_width, int width, int height) {
    if (!is_jpeg(bytes) || width <= 0 || height <= 0) return 0;
    const exif_reader exif(bytes);
    const double longest = std::max(width, height);
    double focal = 0;
    const double f35 = exif.number(EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM);
    if (f35 > 0) {
        // A 50 mm equivalent on a 6000 x 4000 image: the diagonal is 7211 pixels, and 50 * 7211 /
        // 43.2666 is about 8333 pixels.
        focal = f35 * std::hypot(static_cast<double>(width), static_cast<double>(height)) / frame_diagonal_mm;
    } else {
        const double f_mm = exif.number(EXIF_TAG_FOCAL_LENGTH);
        const double x_resolution = exif.number(EXIF_TAG_FOCAL_PLANE_X_RESOLUTION);
        double unit = exif.number(EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT);
        if (unit == 0) unit = 2;  // the standard's default: inches
        // An unknown unit becomes 0, which rules this method out below.
        const double unit_mm = unit == 2 ? 25.4 : unit == 3 ? 10.0 : unit == 4 ? 1.0 : unit == 5 ? 0.001 : 0;
        if (f_mm > 0 && x_resolution > 0 && unit_mm > 0) {
            // 50 mm at 5000 pixels per inch gives 50 * 5000 / 25.4, about 9843 pixels. If the tag
            // says 6000 pixels across and the file has 3000, that is halved to about 4921.
            focal = f_mm * x_resolution / unit_mm;
            // The resolution is of the sensor's frame; a file saved smaller has fewer pixels per mm.
            const double pixel_x = exif.number(EXIF_TAG_PIXEL_X_DIMENSION);
            // The tag describes the image before turning, so it is compared with the stored width;
            // after a quarter turn, width would be the other side.
            const int stored = stored_width > 0 ? stored_width : width;
            if (pixel_x > 0) focal *= stored / pixel_x;
        }
    }
    // Between a fish-eye's and a long telephoto's.
    if (!(focal > 0.1 * longest && focal < 100 * longest)) return 0;
    return focal;
}
