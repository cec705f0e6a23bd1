// Bags of visual words: each image a vector of tf-idf weights (word count x
// ln(N / images with the word)), scored one of two ways of the literature:
//  - cosine (Philbin et al. 2007): vectors L2-normalised, the score their
//    dot product (the L2 distance ranks alike);
//  - l1 (Nistér & Stewénius 2006): vectors L1-normalised, ranked by their
//    L1 distance, which for such vectors is 2 - 2 x the sum of min(q_w, d_w)
//    over the words they share, the score.
// The inverted file holds, per word, the images with their weights, so a
// query touches only images that share a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One image's words: (word, count) in increasing word order.
struct word_count {
    std::uint32_t word;
    std::uint32_t count;
};
typedef std::vector<word_count> bag_of_words;

// Sorts and counts an image's words.
bag_of_words make_bag(std::vector<std::uint32_t>& words);

enum class bag_score { cosine, l1 };

struct scored_image {
    std::uint32_t image;
    float score;  // 0 (nothing shared) to 1 (the same vector)
};

class inverted_file {
public:
    // Bytes the index of these bags will hold (for the memory budget).
    static std::size_t bytes_for(const std::vector<bag_of_words>& bags, std::size_t words);

    // Builds the index of the bags (image i is bags[i]) over `words` words.
    void build(const std::vector<bag_of_words>& bags, std::size_t words, bag_score score);

    // The k images most similar to image q, best first (ties: lower image
    // first), q itself and images sharing no weighted word left out.
    // `scratch` is the caller's, one per thread, reused across queries.
    std::vector<scored_image> query(std::uint32_t q, std::size_t k, std::vector<float>& scratch) const;

    std::size_t images() const { return image_begin_.empty() ? 0 : image_begin_.size() - 1; }

private:
    struct posting {
        std::uint32_t image;
        float weight;
    };
    bag_score score_ = bag_score::cosine;
    // Per word, its postings in increasing image order.
    std::vector<std::size_t> word_begin_;
    std::vector<posting> postings_;
    // Per image, its (word, weight) in increasing word order, for queries.
    std::vector<std::size_t> image_begin_;
    std::vector<std::uint32_t> image_words_;
    std::vector<float> image_weights_;
};
