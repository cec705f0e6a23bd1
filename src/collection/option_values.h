// Readers of option values: whole numbers, reals, on/off, sizes. A reader
// stores the value it reads into the settings and returns "" or why the
// value is wrong ("must be from 1 to 1024").
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "collection/match_options.h"
#include "io/number_parsing.h"

using option_reader = std::function<std::string(const std::string&, match_settings&)>;

template <typename T>
using field_of = std::function<T&(match_settings&)>;

template <typename T>
field_of<T> growth_field(T growth_options::*field) {
    return [field](match_settings& s) -> T& { return s.growth.*field; };
}

template <typename T>
field_of<T> settings_field(T match_settings::*field) {
    return [field](match_settings& s) -> T& { return s.*field; };
}

enum class bound { closed, open, none };

option_reader integer(field_of<int> field, long long lo, long long hi);
// A finite real in [lo or (lo, hi] or hi) as the bounds say; `scale` converts
// the value as given to the one stored (degrees to radians).
option_reader real(field_of<double> field, double lo, bound lo_kind, double hi, bound hi_kind,
                   const char* range_text, double scale = 1.0);
option_reader on_off(field_of<bool> field);
option_reader flag(field_of<bool> field);
option_reader path(field_of<std::string> field);
option_reader memory_size(field_of<std::size_t> field, const char* example);

std::string read_seed(const std::string& v, match_settings& s);

const char* robust_method_name(growth_options::robust_method_t m);

// A double as the fingerprint spells it: every digit that tells it apart.
std::string number_text(double v);
