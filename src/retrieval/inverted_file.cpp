/*
 * Builds a weighted index of image words in two layouts and ranks images against one of their own
 * number. The weights are stored once by image, to read a query's words, and once by word, to find
 * the images that share them. build must run before query, which reads the index without changing
 * it, so threads may query together if each has its own scratch.
 */
#include "retrieval/inverted_file.h"

#include <algorithm>
#include <cmath>

// Sorting brings equal words together and each run becomes one entry: {7, 3, 7} gives (3, 1), (7,
// 2). The caller's vector is left sorted.
bag_of_words make_bag(std::vector<std::uint32_t>& words) {
    std::sort(words.begin(), words.end());
    bag_of_words bag;
    for (std::size_t k = 0; k < words.size();) {
        std::size_t e = k;
        while (e < words.size() && words[e] == words[k]) ++e;
        bag.push_back(word_count{words[k], static_cast<std::uint32_t>(e - k)});
        k = e;
    }
    return bag;
}

// Counts one posting, word and weight per bag entry, plus the two offset arrays with one extra
// element each. It must follow any change to the members that build fills.
std::size_t inverted_file::bytes_for(const std::vector<bag_of_words>& bags, std::size_t words) {
    std::size_t entries = 0;
    for (const bag_of_words& b : bags) entries += b.size();
    return entries * (sizeof(posting) + sizeof(std::uint32_t) + sizeof(float)) +
           (words + bags.size() + 2) * sizeof(std::size_t);
}

void inverted_file::build(const std::vector<bag_of_words>& bags, std::size_t words, bag_score score) {
    score_ = score;
    const std::size_t n = bags.size();
    std::vector<std::uint32_t> images_with(words, 0);
    for (const bag_of_words& b : bags)
        for (const word_count& w : b) ++images_with[w.word];
    // A word in every image tells nothing: its idf is 0 and it is left out.
    std::vector<float> idf(words, 0.0f);
    // With 4 images, a word found in 2 of them gets ln 2, about 0.69.
    for (std::size_t w = 0; w < words; ++w)
        if (images_with[w] > 0) idf[w] = static_cast<float>(std::log(static_cast<double>(n) / images_with[w]));

    image_begin_.assign(n + 1, 0);
    image_words_.clear();
    image_weights_.clear();
    word_begin_.assign(words + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        double total = 0;  // the vector's norm
        for (const word_count& w : bags[i]) {
            const double v = static_cast<double>(w.count) * idf[w.word];
            total += score == bag_score::l1 ? v : v * v;
        }
        // Weighted counts 3 and 4 have the cosine norm 5 and become 0.6 and 0.8; under l1 they are
        // divided by 7.
        if (score == bag_score::cosine) total = std::sqrt(total);
        for (const word_count& w : bags[i]) {
            // This also prevents a division by zero: if all of an image's words have idf 0, total
            // is 0 but none gets this far.
            if (!(idf[w.word] > 0)) continue;
            image_words_.push_back(w.word);
            image_weights_.push_back(static_cast<float>(static_cast<double>(w.count) * idf[w.word] / total));
            ++word_begin_[w.word + 1];
        }
        image_begin_[i + 1] = image_words_.size();
    }
    // Counts were stored one place up, so the running sum turns them into each word's start.
    for (std::size_t w = 0; w < words; ++w) word_begin_[w + 1] += word_begin_[w];
    postings_.resize(image_words_.size());
    // Write positions are a copy, since query needs the starts unchanged. Filling image by image
    // keeps each word's postings in image order.
    std::vector<std::size_t> at(word_begin_.begin(), word_begin_.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t e = image_begin_[i]; e < image_begin_[i + 1]; ++e)
            postings_[at[image_words_[e]]++] = posting{static_cast<std::uint32_t>(i), image_weights_[e]};
}

std::vector<scored_image> inverted_file::query(std::uint32_t q, std::size_t k, std::vector<float>& scratch) const {
    const std::size_t n = images();
    if (scratch.size() != n) scratch.assign(n, 0.0f);
    std::vector<std::uint32_t> touched;
    // Each image's score sums over the query's words in increasing order:
    // the same sum on any thread.
    for (std::size_t e = image_begin_[q]; e < image_begin_[q + 1]; ++e) {
        const std::uint32_t w = image_words_[e];
        const float qw = image_weights_[e];
        for (std::size_t p = word_begin_[w]; p < word_begin_[w + 1]; ++p) {
            const posting& d = postings_[p];
            // A score of zero marks an image not met before, so scratch must be all zeros on
            // entry.
            if (scratch[d.image] == 0.0f) touched.push_back(d.image);
            scratch[d.image] += score_ == bag_score::l1 ? std::min(qw, d.weight) : qw * d.weight;
        }
    }
    std::vector<scored_image> found;
    found.reserve(touched.size());
    for (std::uint32_t d : touched)
        if (d != q) found.push_back(scored_image{d, scratch[d]});
    // Clearing only the touched entries keeps the cost to the images met, not the whole
    // collection.
    for (std::uint32_t d : touched) scratch[d] = 0.0f;
    auto better = [](const scored_image& a, const scored_image& b) {
        return a.score > b.score || (a.score == b.score && a.image < b.image);
    };
    if (found.size() > k) {
        // Moves the best k to the front, so that only those are fully sorted. Ties are broken by
        // image number, so the cut is the same on every run.
        std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k), found.end(), better);
        found.resize(k);
    }
    std::sort(found.begin(), found.end(), better);
    return found;
}
