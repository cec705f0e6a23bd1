/*
 * Packs each image's keypoints into flat arrays of the narrowest type that can hold them, and
 * expands them again for a pair. load_key_files has its jobs read and compress the files, while
 * the deliver step checks the descriptor lengths and adds each image to the store. Every image
 * also gets a hash of its values, taken while it is packed.
 */
#include "collection/image_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "io/input_files.h"
#include "collection/scheduler.h"

namespace {

constexpr std::uint64_t fnv_prime = 1099511628211ULL;

// p[k] is the prime to the k-th power modulo 2^64; p[0] = 1 leaves the hash alone when a value
// starts with no zero byte.
constexpr std::array<std::uint64_t, 9> fnv_prime_powers() {
    std::array<std::uint64_t, 9> p{};
    p[0] = 1;
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * fnv_prime;
    return p;
}

// FNV-1a, 64 bits, over each value's bytes in memory order. A zero byte only
// multiplies by the prime, so a value's leading zero bytes (most of a small
// integer's double) take one multiplication by a power of it: the same hash.
class content_hasher {
public:
    template <typename T>
    void add(const T& value) {
        static_assert(sizeof(T) < 9, "powers up to the 8th");
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        const std::size_t k0 = leading_zero_bytes(bytes);
        // The double 1.0 is 00 00 00 00 00 00 f0 3f in little-endian memory: k0 is 6, so one
        // multiplication by the sixth power stands for six zero bytes, and the loop takes f0 and
        // 3f.
        h_ *= prime_powers[k0];
        for (std::size_t k = k0; k < sizeof(T); ++k) {
            h_ ^= bytes[k];
            h_ *= fnv_prime;
        }
    }
    std::uint64_t value() const { return h_; }

private:
    // Zero bytes at the start of a value's bytes in memory order.
    template <std::size_t N>
    static std::size_t leading_zero_bytes(const unsigned char (&bytes)[N]) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if constexpr (N == 8 || N == 4) {
            std::conditional_t<N == 8, std::uint64_t, std::uint32_t> word;
            std::memcpy(&word, bytes, N);
            // The builtins below are undefined for 0, so an all-zero value is answered here.
            if (word == 0) return N;
            // The first byte in memory is the word's lowest, so its trailing zero bits tell the
            // leading zero bytes: 1.0 has 52, and 52 / 8 gives 6.
            if constexpr (N == 8) return static_cast<std::size_t>(__builtin_ctzll(word)) / 8;
            return static_cast<std::size_t>(__builtin_ctz(word)) / 8;
        }
#endif
        std::size_t k = 0;
        while (k < N && bytes[k] == 0) ++k;
        return k;
    }

    static constexpr std::array<std::uint64_t, 9> prime_powers = fnv_prime_powers();

    std::uint64_t h_ = 14695981039346656037ULL;
};

// One 0.5 among small whole numbers moves the image from bytes to floats; one 0.1, which no float
// holds exactly, settles on doubles at once. Without any values the answer is bytes.
descriptor_storage narrowest_storage(const feature_set& feats) {
    bool bytes = true;
    for (const feature& f : feats) {
        for (double v : f.descr) {
            if (bytes && !(v >= 0 && v <= 255 && v == std::floor(v))) bytes = false;
            // Values passed while bytes was still true are whole numbers up to 255, which floats
            // hold exactly, so they need no second look. NaN differs from itself and ends here.
            if (!bytes && static_cast<double>(static_cast<float>(v)) != v) return descriptor_storage::doubles;
        }
    }
    return bytes ? descriptor_storage::bytes : descriptor_storage::floats;
}

}  // namespace

compact_keypoints compress_keypoints(const feature_set& feats) {
    compact_keypoints img;
    img.n = feats.size();
    // The first keypoint's length stands for the whole image: expand finds row k at k *
    // descr_size, so every descriptor has to be this long.
    img.descr_size = feats.empty() ? 0 : feats.front().descr.size();
    img.storage = narrowest_storage(feats);

    content_hasher hash;
    hash.add(static_cast<std::uint64_t>(img.n));
    hash.add(static_cast<std::uint64_t>(img.descr_size));
    img.geometry.reserve(4 * img.n);
    const std::size_t values = img.n * img.descr_size;
    if (img.storage == descriptor_storage::bytes) img.bytes.reserve(values);
    if (img.storage == descriptor_storage::floats) img.floats.reserve(values);
    if (img.storage == descriptor_storage::doubles) img.doubles.reserve(values);
    for (const feature& f : feats) {
        for (float g : {f.x, f.y, f.scale, f.ori}) {
            img.geometry.push_back(g);
            hash.add(g);
        }
        for (double v : f.descr) {
            // The double itself is hashed, not its narrowed copy, so the hash does not depend on
            // the storage chosen.
            hash.add(v);
            if (img.storage == descriptor_storage::bytes) img.bytes.push_back(static_cast<std::uint8_t>(v));
            if (img.storage == descriptor_storage::floats) img.floats.push_back(static_cast<float>(v));
            if (img.storage == descriptor_storage::doubles) img.doubles.push_back(v);
        }
    }
    img.hash = hash.value();
    return img;
}

feature_set image_store::expand(int i, bool descriptors) const {
    const compact_keypoints& img = images_[i];
    feature_set feats(img.n);
    for (std::size_t k = 0; k < img.n; ++k) {
        feature& f = feats[k];
        f.x = img.geometry[4 * k];
        f.y = img.geometry[4 * k + 1];
        f.scale = img.geometry[4 * k + 2];
        f.ori = img.geometry[4 * k + 3];
        f.index = static_cast<std::int32_t>(k);
        if (!descriptors) continue;
        f.descr.resize(img.descr_size);
        // With descriptors of 128 values, keypoint 2 starts at value 256.
        const std::size_t base = k * img.descr_size;
        for (std::size_t d = 0; d < img.descr_size; ++d) {
            switch (img.storage) {
            case descriptor_storage::bytes: f.descr[d] = img.bytes[base + d]; break;
            case descriptor_storage::floats: f.descr[d] = img.floats[base + d]; break;
            case descriptor_storage::doubles: f.descr[d] = img.doubles[base + d]; break;
            }
        }
    }
    return feats;
}

void image_store::keypoint_extent(int i, double& max_x, double& max_y) const {
    const compact_keypoints& img = images_[i];
    max_x = 0;
    max_y = 0;
    for (std::size_t k = 0; k < img.n; ++k) {
        const double x = img.geometry[4 * k], y = img.geometry[4 * k + 1];
        // Infinite and NaN coordinates are passed over, and as the maxima start at 0, negative
        // ones leave them there.
        if (std::isfinite(x) && x > max_x) max_x = x;
        if (std::isfinite(y) && y > max_y) max_y = y;
    }
}

std::size_t image_store::memory_bytes() const {
    std::size_t bytes = 0;
    for (const compact_keypoints& img : images_)
        bytes += img.geometry.capacity() * sizeof(float) + img.bytes.capacity() +
                 img.floats.capacity() * sizeof(float) + img.doubles.capacity() * sizeof(double);
    return bytes;
}

bool load_key_files(const image_list& list, int threads, image_store& store, std::string& error) {
    struct loaded {
        compact_keypoints keypoints;
        std::string error;  // "" when the file was read
    };
    ordered_jobs<loaded> jobs;
    jobs.count = list.images.size();
    jobs.threads = threads;
    // With 8 threads the window is 32; a thread count of 0 or less counts as 1 and gives 4.
    jobs.window = 4 * static_cast<std::size_t>(std::max(1, threads));
    jobs.work = [&](std::size_t i) {
        loaded l;
        feature_set feats;
        if (read_key_file(list.images[i].key_path, feats, l.error)) l.keypoints = compress_keypoints(feats);
        return l;
    };
    int sized = -1;  // first image with keypoints: it fixes the descriptor length
    bool failed = false;
    jobs.deliver = [&](std::size_t i, loaded& l) {
        // Results that come after the first failure are dropped, so error keeps the first message
        // and the store gets no further images.
        if (failed) return;
        if (!l.error.empty()) {
            error = l.error;
            failed = true;
            return;
        }
        // An image without keypoints has length 0, which would differ from the others', so it is
        // added without the check.
        if (l.keypoints.n > 0) {
            if (sized < 0) {
                sized = static_cast<int>(i);
            } else if (l.keypoints.descr_size != store.descriptor_length(sized)) {
                error = list.images[i].key_path + ": descriptor length " + std::to_string(l.keypoints.descr_size) +
                        " differs from length " + std::to_string(store.descriptor_length(sized)) + " of " +
                        list.images[sized].key_path;
                failed = true;
                return;
            }
        }
        // add appends, so image i of the store is entry i of the list only because results are
        // delivered in list order.
        store.add(std::move(l.keypoints));
    };
    jobs.stop_requested = [&] { return failed; };
    run_ordered_jobs(jobs);
    return !failed;
}
