// A vocabulary tree (Nistér & Stewénius 2006): hierarchical k-means of
// RootSIFT codes, `branching` children a node, `depth` levels at most. The
// leaves are the visual words; a descriptor's word is the leaf reached by
// descending to the nearest child centre at every level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct vocabulary_tree {
    std::size_t length = 0;  // values per descriptor
    int branching = 0;
    int depth = 0;
    std::uint64_t seed = 0;
    std::uint64_t trained_on = 0;  // training descriptors

    // Nodes in breadth-first order, node 0 the root. Node k's children are
    // first_child[k] ... first_child[k] + child_count[k] - 1; a node without
    // children is a leaf, word `word[k]` (leaves numbered in node order).
    std::vector<std::uint32_t> first_child;
    std::vector<std::uint32_t> child_count;
    std::vector<std::uint8_t> centres;  // length bytes per node; the root's are 0
    std::vector<std::uint32_t> word;    // per node; meaningful for leaves

    std::size_t nodes() const { return first_child.size(); }
    std::size_t words() const { return words_; }

    // The word of a RootSIFT code.
    std::uint32_t word_of(const std::uint8_t* code) const;

    // Numbers the leaves in node order (after the node arrays are filled).
    void number_words();

private:
    std::size_t words_ = 0;  // the leaves, counted by number_words()
};

struct tree_training {
    int branching = 10;
    int depth = 6;
    std::uint64_t seed = 1;
    int iterations = 10;  // Lloyd iterations per node at most
    int threads = 1;
};

// A node is split when it holds at least this many training codes per
// child: k-means on fewer points per cluster fits noise.
constexpr std::size_t min_codes_per_child = 2;

// Trains the tree on `count` codes of `length` bytes, row after row.
// progress(codes_done, codes_total) is called now and then, from any
// thread but one call at a time; every code counts once a level, up to
// codes_total = count x depth.
vocabulary_tree train_vocabulary_tree(const std::uint8_t* codes, std::size_t length, std::size_t count,
                                      const tree_training& t,
                                      const std::function<void(std::size_t, std::size_t)>& progress);
