#include "collection/ordered_writer.h"

#include <cstdio>

#include "collection/durable_file.h"
#include "io/match_file.h"

ordered_match_writer::~ordered_match_writer() {
    if (file_.is_open()) abandon();
}

bool ordered_match_writer::open(const std::string& out_path, std::string& error) {
    out_ = out_path;
    partial_ = out_path + ".partial";
    file_.open(partial_.c_str(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file_.is_open()) {
        error = "Cannot create " + out_path + " (" + partial_ + ": " + system_error_text() + ")";
        return false;
    }
    return true;
}

void ordered_match_writer::write(const image_pair& pair, const match_group& matches) {
    write_match_block(file_, pair.i, pair.j, matches);
}

bool ordered_match_writer::commit(std::string& error) {
    file_.close();
    const bool written = !file_.fail();
    if (!written || !sync_file(partial_) || std::rename(partial_.c_str(), out_.c_str()) != 0) {
        error = "Cannot create " + out_ + " (" + system_error_text() + ")";
        std::remove(partial_.c_str());
        return false;
    }
    sync_folder_of(out_);
    return true;
}

void ordered_match_writer::abandon() {
    if (file_.is_open()) file_.close();
    if (!partial_.empty()) std::remove(partial_.c_str());
}
