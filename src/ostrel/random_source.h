// Every random draw of the matching path goes through one of these, so that a
// caller can give each image pair its own reproducible sequence.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace ostrel {

class random_source {
public:
    virtual ~random_source() = default;
    // A value in 0 ... RAND_MAX, used as std::rand() is.
    virtual int next() = 0;
};

// The process-wide C generator: a default run draws exactly its sequence.
class std_rand_source : public random_source {
public:
    int next() override { return std::rand(); }
};

// A small reproducible generator with its own state (a 64-bit linear
// congruential sequence), for runs that must not share the process-wide one.
class seeded_random_source : public random_source {
public:
    explicit seeded_random_source(std::uint64_t seed = 1)
        : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    int next() override {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state_ >> 33) % (static_cast<std::uint64_t>(RAND_MAX) + 1));
    }

private:
    std::uint64_t state_;
};

inline random_source& default_random_source() {
    static std_rand_source source;
    return source;
}

}  // namespace ostrel
