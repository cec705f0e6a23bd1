/*
 * Collects the matches in a partial file that takes the output's name only on commit. open must
 * succeed before write or commit, which use the stream it creates. fd_ tells whether a partial
 * file is pending: commit and abandon set it back to -1, so the destructor removes only what was
 * not committed.
 */
#include "collection/ordered_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "io/match_file.h"

ordered_match_writer::~ordered_match_writer() { abandon(); }

bool ordered_match_writer::open(const std::string& out_path, const run_files& inputs, std::string& error) {
    out_ = out_path;
    partial_ = out_path + ".partial";
    inputs_ = &inputs;
    std::string why = output_refusal(out_, inputs);
    if (!why.empty()) {
        error = out_ + ": cannot be the match file: " + why;
        return false;
    }
    fd_ = create_temporary_file(partial_, inputs, why);
    if (fd_ < 0) {
        error = partial_ + ": cannot be the match file's partial file: " + why;
        return false;
    }
    buffer_.reset(new fd_output_buffer(fd_));
    file_.reset(new std::ostream(buffer_.get()));
    return true;
}

void ordered_match_writer::write(const image_pair& pair, const match_group& matches) {
    write_match_block(*file_, pair.i, pair.j, matches);
}

bool ordered_match_writer::commit(std::string& error) {
    file_->flush();
    const auto fail = [&](const std::string& why) {
        error = out_ + ": cannot be written: " + why;
        abandon();
        return false;
    };
    // The buffer's own error number gives the cause; a stream that failed without one is reported
    // as EIO.
    if (buffer_->error_number() != 0) return fail(system_reason(buffer_->error_number()));
    if (!*file_) return fail(system_reason(EIO));
    // Synced before the rename, so that the output's name does not come to stand for data not yet
    // on disk.
    if (::fsync(fd_) != 0) return fail(system_reason(errno));
    // Checked again just before the rename: OUT may have changed meanwhile.
    const std::string why = output_refusal(out_, *inputs_);
    if (!why.empty()) return fail(why);
    if (std::rename(partial_.c_str(), out_.c_str()) != 0) return fail(system_reason(errno));
    ::close(fd_);
    fd_ = -1;
    file_.reset();
    buffer_.reset();
    sync_folder_of(out_);
    return true;
}

void ordered_match_writer::abandon() {
    if (fd_ < 0) return;
    // The stream goes before the buffer it writes through.
    file_.reset();
    buffer_.reset();
    ::unlink(partial_.c_str());
    ::close(fd_);
    fd_ = -1;
}
