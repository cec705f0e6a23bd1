// Pairs by image retrieval: each image with the k images most similar to it
// by their bags of visual words, on a vocabulary tree trained on the
// collection itself (or given), the union of both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/match_types.h"
#include "retrieval/inverted_file.h"
#include "retrieval/vocabulary_tree.h"

// The collection as retrieval sees it: image i's descriptors as floats,
// count x length values row after row. Called from several threads at once.
struct retrieval_images {
    int count = 0;
    std::size_t length = 0;
    std::function<std::size_t(int)> keypoints;
    std::function<void(int, std::vector<float>&)> descriptors;
};

// Memory the retrieval asks for before it allocates what grows with the
// collection; false refuses it.
struct retrieval_memory {
    std::function<bool(std::size_t)> acquire;
    std::function<void(std::size_t)> release;
};

// Stages, for progress: what is done of how much, each stage from 0 done
// on; called from any thread, but one call at a time.
enum class retrieval_stage { training, indexing, querying };
typedef std::function<void(retrieval_stage, std::size_t done, std::size_t total)> retrieval_progress;

struct retrieval_settings {
    int neighbours = 20;  // k
    bag_score score = bag_score::cosine;
    int branching = 10;
    int depth = 6;
    std::uint64_t seed = 1;
    int threads = 1;
    // Training codes at most, taken evenly from every image.
    std::size_t max_training_descriptors = 2000000;
};

// The descriptors the training takes: per image, how many, for a collection
// whose images hold `keypoints` each.
std::vector<std::size_t> training_share(const std::vector<std::size_t>& keypoints, std::size_t max_total);

// Trains a tree on an even sample of the collection's descriptors. False
// with error when the memory is refused.
bool train_on_collection(const retrieval_images& images, const retrieval_settings& s, const retrieval_memory& memory,
                         const retrieval_progress& progress, vocabulary_tree& tree, std::string& error);

// The pairs of each image with its `neighbours` most similar images: i < j,
// increasing, once each. False with error when the memory is refused.
bool retrieve_pairs(const retrieval_images& images, const vocabulary_tree& tree, const retrieval_settings& s,
                    const retrieval_memory& memory, const retrieval_progress& progress,
                    std::vector<image_pair>& pairs, std::string& error);
