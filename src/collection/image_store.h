// Every image's keypoints, held compactly for the whole run: positions as
// floats (as the key-file reader keeps them) and descriptors as bytes when
// every value is an integer from 0 to 255 (SIFT's), as floats when every
// value is exactly a float, as doubles otherwise. A pair expands its two
// images back to the matcher's feature_set, with the very values the key-file
// reader gives, so that distances and matches are those of the classic path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collection/image_list.h"
#include "io/match_types.h"

enum class descriptor_storage { bytes, floats, doubles };

// One image's keypoints in the compact form.
struct compact_keypoints {
    std::size_t n = 0;
    std::size_t descr_size = 0;
    std::vector<float> geometry;  // x, y, scale, ori per keypoint
    descriptor_storage storage = descriptor_storage::bytes;
    std::vector<std::uint8_t> bytes;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::uint64_t hash = 0;  // see image_store::content_hash
};

compact_keypoints compress_keypoints(const feature_set& feats);

class image_store {
public:
    // Takes the keypoints of the next image.
    void add(compact_keypoints&& image) { images_.push_back(std::move(image)); }

    // A store filled out of order, as a rank of an MPI run fills it with the
    // images its pairs need: n empty images, then set() as they are read.
    // set() of one image may run while other threads expand others.
    void resize(int n) { images_.resize(static_cast<std::size_t>(n)); }
    void set(int i, compact_keypoints&& image) { images_[static_cast<std::size_t>(i)] = std::move(image); }

    int size() const { return static_cast<int>(images_.size()); }
    std::size_t keypoint_count(int i) const { return images_[i].n; }
    std::size_t descriptor_length(int i) const { return images_[i].descr_size; }
    descriptor_storage storage(int i) const { return images_[i].storage; }

    // 64-bit hash of the image's keypoint values (count, length, every
    // position, scale, orientation and descriptor value, bit for bit).
    std::uint64_t content_hash(int i) const { return images_[i].hash; }

    // The image's keypoints as the key-file reader returns them; without
    // their descriptors when `descriptors` is false.
    feature_set expand(int i, bool descriptors = true) const;
    // The image's descriptors as bytes, row after row; null unless they are
    // stored as bytes.
    const std::uint8_t* descriptor_bytes(int i) const {
        return images_[i].storage == descriptor_storage::bytes ? images_[i].bytes.data() : nullptr;
    }

    // Largest finite column and row of the image's keypoints (0 without any).
    void keypoint_extent(int i, double& max_x, double& max_y) const;

    // Bytes held for keypoints.
    std::size_t memory_bytes() const;

private:
    std::vector<compact_keypoints> images_;
};

// Reads every key file of the list into the store, on up to `threads`
// threads. Stops at the first bad file (in list order), or at a descriptor
// length other than the first non-empty file's, with error set to
// "<key file>: <what is wrong>".
bool load_key_files(const image_list& list, int threads, image_store& store, std::string& error);
