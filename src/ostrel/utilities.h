// Progress reporting and member-keyed sorting.
#pragma once

#include <algorithm>
#include <functional>

namespace ostrel {

// Reporters are owned by their creator and never deleted through this interface.
class progress {
public:
    virtual void reset() = 0;
    virtual void set_min(int v) = 0;
    virtual void set_max(int v) = 0;
    virtual void update(int v) = 0;

protected:
    ~progress() = default;
};

template <typename T, typename M>
struct lt_field {
    M T::*field_ptr;

    explicit lt_field(M T::*ptr) : field_ptr(ptr) {}
    bool operator()(const T& a, const T& b) const { return a.*field_ptr < b.*field_ptr; }
};

// Unstable sort of [begin, end) by ascending value of one data member.
template <typename It, typename T, typename M>
void sort_by(It begin, It end, M T::*field_ptr) {
    std::sort(begin, end, lt_field<T, M>(field_ptr));
}

}  // namespace ostrel
