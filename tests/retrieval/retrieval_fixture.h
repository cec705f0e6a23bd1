// A small synthetic collection for the retrieval tests: scenes whose images
// show most of their scene's descriptors with noise, and a tree trained on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "retrieval/image_retrieval.h"
#include "retrieval/vocabulary_file.h"

namespace retrieval_fixture {

// Values in one descriptor. The tests store descriptors end to end in flat arrays, so descriptor r
// starts at r * length.
constexpr std::size_t length = 128;

// Scenes of `per_scene` images: every scene has its own descriptors, each
// image shows 70 % of them with noise on every value.
struct synthetic_collection {
    std::vector<std::vector<float>> descriptors;  // per image
    int per_scene = 0;

    // One generator serves each draw in a fixed order, so an added or removed draw changes all the
    // data after it. Images are appended scene by scene: with per_scene 4, images 4 to 7 belong to
    // scene 1.
    synthetic_collection(int scenes, int per_scene_, int descriptors_per_scene, std::uint32_t seed)
        : per_scene(per_scene_) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> value(0, 120);
        std::normal_distribution<float> noise(0.0f, 4.0f);
        std::uniform_real_distribution<float> keep(0.0f, 1.0f);
        for (int s = 0; s < scenes; ++s) {
            std::vector<float> scene(static_cast<std::size_t>(descriptors_per_scene) * length);
            // Each value takes two draws. The first picks the range, the second the value: a
            // second draw of 100 gives 12 when the first is below 90 (integer division by 8), and
            // 100 otherwise.
            for (float& v : scene) v = static_cast<float>(value(rng) < 90 ? value(rng) / 8 : value(rng));
            for (int i = 0; i < per_scene; ++i) {
                std::vector<float> image;
                for (int d = 0; d < descriptors_per_scene; ++d) {
                    // Drops the whole descriptor before its noise is drawn. Of 150 in a scene, an
                    // image keeps about 105.
                    if (keep(rng) > 0.7f) continue;
                    for (std::size_t k = 0; k < length; ++k)
                        image.push_back(std::max(0.0f, std::round(scene[d * length + k] + noise(rng))));
                }
                descriptors.push_back(image);
            }
        }
    }

    // Both callbacks hold a pointer to this object, so it must outlive the result and stay in
    // place. The static object in collection() does.
    retrieval_images images() const {
        retrieval_images r;
        r.count = static_cast<int>(descriptors.size());
        r.length = length;
        r.keypoints = [this](int i) { return descriptors[static_cast<std::size_t>(i)].size() / length; };
        r.descriptors = [this](int i, std::vector<float>& v) { v = descriptors[static_cast<std::size_t>(i)]; };
        return r;
    }
};

inline const synthetic_collection& collection() {
    static const synthetic_collection c(12, 4, 150, 5);
    return c;
}

// Three neighbours are the other images of a four-image scene. The seed is fixed, so calls differ
// in the thread count alone.
inline retrieval_settings settings(int threads) {
    retrieval_settings s;
    s.neighbours = 3;
    s.branching = 8;
    s.depth = 4;
    s.seed = 11;
    s.threads = threads;
    return s;
}

// EXPECT_TRUE, because ASSERT_TRUE returns without a value and would not compile in a function
// that returns a tree.
inline vocabulary_tree trained(int threads, std::size_t max_training = 2000000) {
    retrieval_settings s = settings(threads);
    s.max_training_descriptors = max_training;
    vocabulary_tree tree;
    std::string error;
    EXPECT_TRUE(train_on_collection(collection().images(), s, retrieval_memory(), retrieval_progress(), tree, error))
        << error;
    return tree;
}

inline const std::string& trained_bytes() {
    static const std::string bytes = encode_vocabulary(trained(1));
    return bytes;
}

// The checksum at the end made right again after a change.
inline std::string with_checksum(std::string bytes) {
    // 64-bit FNV-1a over everything but the last eight bytes, which hold the checksum itself, low
    // byte first. The input must have at least eight bytes.
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t k = 0; k + 8 < bytes.size(); ++k) {
        h ^= static_cast<unsigned char>(bytes[k]);
        h *= 1099511628211ULL;
    }
    for (int b = 0; b < 8; ++b) bytes[bytes.size() - 8 + b] = static_cast<char>((h >> (8 * b)) & 0xff);
    return bytes;
}

// Writes v low byte first at offset at, then renews the checksum, so that a decoder gets past the
// checksum and judges the changed field.
inline std::string with_u32(std::string bytes, std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((v >> (8 * b)) & 0xff);
    return with_checksum(bytes);
}

}  // namespace retrieval_fixture
