/*
 * Moves bytes between file descriptors and stream buffers, keeping the system error number that a
 * stream alone would show as a plain end of file. Whole-file reading goes from a checked open
 * through a block buffer to the caller's function, and the buffer's error is examined afterwards.
 * Another reader fetches blocks by offset so that it can seek, and one runs over memory. Output
 * gathers in a block that is written when full or flushed. Interrupted calls are retried; any
 * other error in a descriptor buffer sticks.
 */
#include "io/file_streams.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/safe_output.h"

int open_regular_file(const std::string& path, bool& not_regular, int& error_number, off_t& size) {
    not_regular = false;
    error_number = 0;
    size = 0;
    // O_NONBLOCK: opening a FIFO must not wait for a writer, nor a device for
    // its line; what is not a regular file is closed again unread.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error_number = errno;
        return -1;
    }
    struct stat st;
    // Asking the open descriptor, not the path, makes the answer hold for the very file that will
    // be read.
    if (fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        error_number = errno;
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        not_regular = true;
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = st.st_size;
    return fd;
}

std::string system_reason(int error_number) { return std::strerror(error_number); }

fd_input_buffer::fd_input_buffer(int fd) : fd_(fd), block_(new char[file_block_size]) {
    // An empty get area sends the first read to underflow.
    setg(block_.get(), block_.get(), block_.get());
}

fd_input_buffer::~fd_input_buffer() {
    if (fd_ >= 0) close(fd_);
}

fd_input_buffer::int_type fd_input_buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fd_ < 0 || error_number_ != 0) return traits_type::eof();
    for (;;) {
        const ssize_t n = read(fd_, block_.get(), file_block_size);
        if (n > 0) {
            setg(block_.get(), block_.get(), block_.get() + n);
            return traits_type::to_int_type(*gptr());
        }
        if (n == 0) return traits_type::eof();
        if (errno == EINTR) continue;
        error_number_ = errno;
        return traits_type::eof();
    }
}

// A failed read outranks the callback: even if it returned true, the result is false and its error
// text is replaced. buf owns the descriptor and closes it on every return.
bool read_regular_file(const std::string& path, std::string& error, const std::function<bool(input_buffer&)>& read) {
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(path, not_regular, error_number, size);
    if (fd < 0) {
        error = path + (not_regular ? ": not a regular file" : ": cannot be opened (" + system_reason(error_number) + ")");
        return false;
    }
    fd_input_buffer buf(fd);
    const bool ok = read(buf);
    if (buf.error_number() != 0) {  // what looked like the end was a failed read
        error = path + ": cannot be read (" + system_reason(buf.error_number()) + ")";
        return false;
    }
    return ok;
}

// The bytes are not copied, so data must outlive the buffer.
memory_input_buffer::memory_input_buffer(const char* data, std::size_t size) {
    char* p = const_cast<char*>(data);  // the get area is only read
    setg(p, p, p + size);
}

fd_positional_buffer::fd_positional_buffer(int fd) : fd_(fd), block_(new char[block_size]) {
    setg(block_.get(), block_.get(), block_.get());
}

fd_positional_buffer::int_type fd_positional_buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_number_ != 0) return traits_type::eof();
    // The next offset is the block's start plus its length: a 100-byte block from 4096 continues
    // at 4196. End of file changes nothing, so a later call tries the same offset again and finds
    // bytes appended meanwhile.
    const off_t at = block_start_ + (egptr() - eback());
    for (;;) {
        const ssize_t n = pread(fd_, block_.get(), block_size, at);
        if (n > 0) {
            block_start_ = at;
            setg(block_.get(), block_.get(), block_.get() + n);
            return traits_type::to_int_type(*gptr());
        }
        if (n == 0) return traits_type::eof();
        if (errno == EINTR) continue;
        error_number_ = errno;
        return traits_type::eof();
    }
}

fd_positional_buffer::pos_type fd_positional_buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                             std::ios_base::openmode which) {
    if (dir == std::ios_base::beg) return seekpos(pos_type(off), which);
    // The logical position counts only consumed characters: block start 4096, 10 consumed and off
    // 5 give 4111.
    if (dir == std::ios_base::cur) return seekpos(pos_type(block_start_ + (gptr() - eback()) + off), which);
    return pos_type(off_type(-1));  // the end moves while the file is written
}

fd_positional_buffer::pos_type fd_positional_buffer::seekpos(pos_type pos, std::ios_base::openmode) {
    if (off_type(pos) < 0) return pos_type(off_type(-1));
    // Dropping the block makes the next read fetch from pos, even when pos lay inside the old
    // block.
    block_start_ = static_cast<off_t>(off_type(pos));
    setg(block_.get(), block_.get(), block_.get());
    return pos;
}

bool write_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, or the loop could spin forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Syncing the folder makes a new or renamed entry in it durable, which syncing the file alone need
// not do.
bool sync_folder_of(const std::string& path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

fd_output_buffer::fd_output_buffer(int fd) : fd_(fd), block_(new char[file_block_size]) {
    setp(block_.get(), block_.get() + file_block_size);
}

// Short writes continue from p. The block is emptied even after an error, so unwritten bytes are
// dropped and each later drain returns false.
bool fd_output_buffer::drain() {
    const char* p = pbase();
    while (p < pptr() && error_number_ == 0) {
        const ssize_t n = write(fd_, p, static_cast<std::size_t>(pptr() - p));
        if (n > 0)
            p += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            error_number_ = n < 0 ? errno : EIO;
    }
    setp(block_.get(), block_.get() + file_block_size);
    return error_number_ == 0;
}

fd_output_buffer::int_type fd_output_buffer::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    // c found no room, so it goes first into the emptied block; an eof argument only asks for the
    // drain.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

// Hands the bytes to the system without an fsync; -1 makes a flush of the stream fail.
int fd_output_buffer::sync() { return drain() ? 0 : -1; }
