// The memory budget shared by the pairs being matched at the same time: the
// matcher asks it before it allocates a pair's distance and payoff matrices.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "matcher/pair_matcher.h"

class shared_memory_budget : public memory_budget {
public:
    explicit shared_memory_budget(std::size_t total) : total_(total) {}

    // Waits until bytes fit beside what the other pairs hold; refuses at once
    // what exceeds the whole budget. Waiting cannot deadlock: the matcher
    // holds at most one grant per pair and gives it back before asking again.
    bool acquire(std::size_t bytes) override;
    void release(std::size_t bytes) override;

    std::size_t total() const { return total_; }
    // Most bytes granted at one time.
    std::size_t peak() const;

private:
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
};

// One pair's view of the shared budget, which remembers whether the pair was
// refused (such a pair has no matches and is matched again on resume). A
// pair reserves at its start all that it may hold (waiting, while it holds
// nothing, until that fits beside the other pairs); the matcher's grants
// then come out of the reservation and never wait, so that no pair waits
// while it holds memory others wait for.
class pair_memory_budget : public memory_budget {
public:
    explicit pair_memory_budget(memory_budget& shared) : shared_(shared) {}
    pair_memory_budget(const pair_memory_budget&) = delete;
    pair_memory_budget& operator=(const pair_memory_budget&) = delete;
    ~pair_memory_budget() override {
        if (reserved_) shared_.release(reserved_);
    }

    // False, and the pair refused, when `bytes` could never fit the budget.
    // A second reservation replaces the first.
    bool reserve(std::size_t bytes) {
        if (reserved_) shared_.release(reserved_);
        reserved_ = used_ = 0;
        if (!shared_.acquire(bytes)) {
            refused_ = true;
            return false;
        }
        reserved_ = bytes;
        return true;
    }
    bool acquire(std::size_t bytes) override {
        if (reserved_ == 0) {
            const bool granted = shared_.acquire(bytes);
            if (!granted) refused_ = true;
            return granted;
        }
        if (bytes > reserved_ - used_) {
            refused_ = true;
            return false;
        }
        used_ += bytes;
        return true;
    }
    void release(std::size_t bytes) override {
        if (reserved_ == 0) {
            shared_.release(bytes);
            return;
        }
        used_ -= std::min(bytes, used_);
    }
    bool refused() const { return refused_; }

private:
    memory_budget& shared_;
    std::size_t reserved_ = 0;
    std::size_t used_ = 0;
    bool refused_ = false;
};

// What a budget of `total` bytes leaves for the pairs beside the memory the
// process holds already (its inputs, libraries, the journal): so that the
// whole process, not only its pairs, stays within the budget.
std::size_t budget_for_pairs(std::size_t total);

// Half of the memory the process may use; 4 GiB when that is unknown.
std::size_t default_memory_budget();

// "half the memory (here 11.7 GiB)", for the help text.
std::string default_memory_budget_text();
