/*
 * A runtime_error subtype that puts a fixed prefix before the caller's text, which is empty by
 * default.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

class null_pointer : public std::runtime_error {
public:
    null_pointer() : null_pointer(std::string()) {}
    explicit null_pointer(const std::string& msg) : std::runtime_error("Exception null_pointer caught: " + msg) {}
};

}  // namespace ostrel
