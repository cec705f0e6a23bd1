// The memory budget shared by the pairs being matched at the same time: the
// matcher asks it before it allocates a pair's distance and payoff matrices.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "pair_matcher.h"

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
// refused (such a pair has no matches and is matched again on resume).
class pair_memory_budget : public memory_budget {
public:
    explicit pair_memory_budget(memory_budget& shared) : shared_(shared) {}
    bool acquire(std::size_t bytes) override {
        const bool granted = shared_.acquire(bytes);
        if (!granted) refused_ = true;
        return granted;
    }
    void release(std::size_t bytes) override { shared_.release(bytes); }
    bool refused() const { return refused_; }

private:
    memory_budget& shared_;
    bool refused_ = false;
};

// Half of the memory the process may use; 4 GiB when that is unknown.
std::size_t default_memory_budget();

// "half the memory (here 11.7 GiB)", for the help text.
std::string default_memory_budget_text();
