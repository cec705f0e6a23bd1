// Every random draw of the matching path goes through one of these, so that a
// caller can give each image pair its own reproducible sequence.
#pragma once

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

inline random_source& default_random_source() {
    static std_rand_source source;
    return source;
}

}  // namespace ostrel
