// Every option of pellanor-match in one table: its name, how it reads its
// value, the stage it needs, and its help text. The parser and --help both
// read it, so an option is described where it is defined.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "collection/option_values.h"

// The stage an option belongs to: it may be given only when that stage runs.
enum class option_stage { any, verify, grow };

struct option_entry {
    const char* name;
    const char* value;  // the value's name in --help ("N", "on|off"); nullptr: a flag
    option_reader read;
    option_stage stage = option_stage::any;
    const char* section = "";
    // The description; its last words name the default, from the defaults
    // the help is printed with. Empty: described with the option before it.
    std::function<std::string(const match_settings& defaults)> help;
    const char* shown_as = nullptr;  // the row's left column, when not "name value"
};

const std::vector<option_entry>& option_table();

// The option of that name (or its other spelling); nullptr when there is none.
const option_entry* find_option(const std::string& name);
