// pellanor-match --help: the usage, then every option of the table, section
// by section, its description wrapped beside it.
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "collection/match_options.h"
#include "collection/option_table.h"

namespace {

// Descriptions start after this many characters. A left part of up to 26 characters, plus its
// two-space indent, is padded to here; a longer one gets a single space and its description starts
// further right.
const std::size_t description_column = 29;
const std::size_t line_width = 88;

// The words of a description; "default X" and a short parenthesis such as
// "(0 < R <= 1)" stay on one line.
std::vector<std::string> words_of(const std::string& paragraph) {
    std::vector<std::string> words;
    std::istringstream in(paragraph);
    std::string w;
    bool in_short_parenthesis = false;
    while (in >> w) {
        // A joined entry such as "default 20" no longer equals "default", so that word binds just
        // the one after it, while an open short parenthesis keeps taking words until its ")"
        // arrives.
        if (!words.empty() && (words.back() == "default" || in_short_parenthesis))
            words.back() += " " + w;
        else
            words.push_back(w);
        const std::string& last = words.back();
        // For "(0 < R <= 1)" the ")" stands 11 characters after the "(", under 16, so the group
        // stays whole. With no ")" ahead, find gives npos, the difference is huge and the words
        // wrap one by one.
        in_short_parenthesis = last[0] == '(' && last.find(')') == std::string::npos &&
                               paragraph.find(')', paragraph.find(last)) - paragraph.find(last) < 16;
    }
    return words;
}

void print_row(std::ostream& os, const std::string& left, const std::string& description) {
    std::string line = "  " + left;
    line += line.size() < description_column ? std::string(description_column - line.size(), ' ') : " ";
    std::istringstream paragraphs(description);
    std::string paragraph;
    bool first_paragraph = true;
    while (std::getline(paragraphs, paragraph)) {
        if (!first_paragraph) {
            os << line << "\n";
            line = std::string(description_column, ' ');
        }
        // A paragraph's own indent (the presets' list) stays, and such a line is not wrapped.
        const std::size_t indent = paragraph.find_first_not_of(' ');
        // An empty paragraph gives npos and falls through to the word loop, which adds nothing, so
        // it prints as a line of padding.
        if (indent != std::string::npos && indent > 0) {
            line += paragraph;
            first_paragraph = false;
            continue;
        }
        bool line_has_words = false;
        for (const std::string& w : words_of(paragraph)) {
            // The 1 is the joining space: on a line of 80 characters a word of 7 fits exactly, one
            // of 8 moves down. Without the line_has_words test, an overlong word would leave a
            // blank line before it.
            if (line_has_words && line.size() + 1 + w.size() > line_width) {
                os << line << "\n";
                line = std::string(description_column, ' ');
                line_has_words = false;
            }
            if (line_has_words) line += ' ';
            line += w;
            line_has_words = true;
        }
        first_paragraph = false;
    }
    // The last line is still held back here; with an empty description this is what prints the
    // option's name.
    os << line << "\n";
}

}  // namespace

void print_match_help(std::ostream& os) {
    const match_settings defaults;  // the dense preset's
    os << "Usage: " << match_tool_name << " LIST OUT [options]\n"
       << "       " << match_tool_name << " --colmap-database DB [LIST] [options]\n"
       << "\n"
       << "Matches the keypoints of the images in LIST (their \".key\" files) pair by pair and\n"
       << "writes the matches to OUT in the match-file layout of pellanor, pairs in order. A run\n"
       << "keeps a journal OUT.journal: run a killed run's command again and it resumes.\n"
       << "With --colmap-database the matches and verified geometries go into a COLMAP database,\n"
       << "from its own images and keypoints, or from the key files of LIST (named as the\n"
       << "database names them); the journal is DB.pellanor-journal.\n";
    std::string section;
    for (const option_entry& o : option_table()) {
        if (!o.help) continue;
        // A heading is printed when the section changes, so a section's entries must be neighbours
        // in the table or its heading would appear twice.
        if (o.section != section) {
            section = o.section;
            os << "\n" << section << ":\n";
        }
        const std::string left =
            o.shown_as ? o.shown_as : o.value ? std::string(o.name) + " " + o.value : std::string(o.name);
        print_row(os, left, o.help(defaults));
    }
    os << "\n"
       << "Exit status: 0 done, 1 bad input or a file that cannot be written, 2 bad command line,\n"
       << "3 done but pairs the memory budget refused are not matched, 130 interrupted (in both\n"
       << "the journal is kept).\n";
}
