// Pairs by image retrieval: images found among their own scene, the same
// tree and pairs on any thread count, memory asked before it is taken.
#include <gtest/gtest.h>

#include "retrieval/kmeans.h"
#include "retrieval/root_sift.h"
#include "retrieval_fixture.h"

using namespace retrieval_fixture;

TEST(Retrieval, EachImageFindsItsOwnScene) {
    const vocabulary_tree tree = trained(2);
    EXPECT_GT(tree.words(), 100u);
    // Every image's three neighbours are the other images of its scene: the
    // pairs are exactly the 12 x 6 pairs within scenes.
    std::vector<image_pair> within;
    for (int s = 0; s < 12; ++s)
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b) within.push_back(image_pair{4 * s + a, 4 * s + b});
    for (bag_score score : {bag_score::cosine, bag_score::l1}) {
        retrieval_settings s = settings(2);
        s.score = score;
        std::vector<image_pair> pairs;
        std::string error;
        ASSERT_TRUE(retrieve_pairs(collection().images(), tree, s, retrieval_memory(), retrieval_progress(), pairs,
                                   error))
            << error;
        EXPECT_EQ(pairs, within) << (score == bag_score::l1 ? "l1" : "cosine");
    }
}

TEST(Retrieval, TheSameTreeAndPairsOnAnyThreadCount) {
    // A sample smaller than the collection, to take the even share of each image.
    for (std::size_t max_training : {std::size_t(2000000), std::size_t(3000)}) {
        const std::string one = encode_vocabulary(trained(1, max_training));
        std::vector<image_pair> reference;
        for (int threads : {1, 3, 8}) {
            const vocabulary_tree tree = trained(threads, max_training);
            EXPECT_EQ(encode_vocabulary(tree), one) << threads << " threads, sample " << max_training;
            std::vector<image_pair> pairs;
            std::string error;
            ASSERT_TRUE(retrieve_pairs(collection().images(), tree, settings(threads), retrieval_memory(),
                                       retrieval_progress(), pairs, error));
            if (threads == 1) reference = pairs;
            EXPECT_EQ(pairs, reference) << threads << " threads";
        }
    }
    // A large node's k-means shares its points among the threads.
    std::vector<std::uint8_t> codes;
    for (const std::vector<float>& image : collection().descriptors)
        for (std::size_t r = 0; r < image.size() / length; ++r) {
            codes.resize(codes.size() + length);
            root_sift_code(&image[r * length], length, &codes[codes.size() - length]);
        }
    std::vector<std::uint32_t> index;
    for (int repeat = 0; repeat < 4; ++repeat)
        for (std::uint32_t k = 0; k < codes.size() / length; ++k) index.push_back(k);
    const kmeans_result alone = kmeans_codes(codes.data(), length, index.data(), index.size(), 12, 3, 10, 1);
    for (int threads : {2, 7}) {
        const kmeans_result shared = kmeans_codes(codes.data(), length, index.data(), index.size(), 12, 3, 10, threads);
        EXPECT_EQ(shared.centres, alone.centres) << threads << " threads";
        EXPECT_EQ(shared.assignment, alone.assignment) << threads << " threads";
    }
    // Each of the 48 images gives its share, rounded down.
    const std::uint64_t sample = trained(1, 3000).trained_on;
    EXPECT_LE(sample, 3000u);
    EXPECT_GT(sample, 3000u - 48u);
}

TEST(Retrieval, TrainingProgressEndsAtItsTotal) {
    // Spread codes, and 100 alike that end in a leaf just below the root
    // while the others go on: each code counts once a level, stopped or not.
    const std::size_t n = 3000, values = 16;
    std::mt19937 rng(1);
    std::vector<std::uint8_t> codes(n * values, 200);
    for (std::size_t k = 0; k < (n - 100) * values; ++k) codes[k] = static_cast<std::uint8_t>(rng() % 80);
    tree_training t;
    t.branching = 4;
    t.depth = 6;
    std::size_t last = 0, total = 0, over = 0;
    train_vocabulary_tree(codes.data(), values, n, t, [&](std::size_t done, std::size_t of) {
        over += done > of;
        last = done;
        total = of;
    });
    EXPECT_EQ(total, n * 6);
    EXPECT_EQ(last, total);
    EXPECT_EQ(over, 0u);
}

TEST(Retrieval, MemoryIsAskedBeforeTheSampleAndTheIndex) {
    std::vector<std::size_t> asked;
    retrieval_memory refusing;
    refusing.acquire = [&asked](std::size_t bytes) {
        asked.push_back(bytes);
        return asked.size() < 2;  // the first request alone is granted
    };
    refusing.release = [](std::size_t) {};
    vocabulary_tree tree;
    std::string error;
    ASSERT_TRUE(train_on_collection(collection().images(), settings(2), refusing, retrieval_progress(), tree, error));
    std::vector<image_pair> pairs;
    EXPECT_FALSE(retrieve_pairs(collection().images(), tree, settings(2), refusing, retrieval_progress(), pairs, error));
    EXPECT_EQ(error.rfind("the bags of words of", 0), 0u) << error;
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[0], tree.trained_on * length);
}

TEST(Retrieval, CodeDistanceIsTheExactSumOfSquares) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t n : {std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(17), std::size_t(128),
                          std::size_t(130)}) {
        std::vector<std::uint8_t> a(n), b(n);
        for (std::size_t k = 0; k < n; ++k) {
            a[k] = static_cast<std::uint8_t>(byte(rng));
            b[k] = k % 3 ? static_cast<std::uint8_t>(byte(rng)) : static_cast<std::uint8_t>(255 - a[k]);
        }
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < n; ++k) sum += static_cast<std::uint32_t>((a[k] - b[k]) * (a[k] - b[k]));
        EXPECT_EQ(code_distance(a.data(), b.data(), n), sum) << n << " values";
    }
}
