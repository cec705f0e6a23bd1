#include "io/file_streams.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (fstat(fd, &st) != 0) {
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

memory_input_buffer::memory_input_buffer(const char* data, std::size_t size) {
    char* p = const_cast<char*>(data);  // the get area is only read
    setg(p, p, p + size);
}

fd_output_buffer::fd_output_buffer(int fd) : fd_(fd), block_(new char[file_block_size]) {
    setp(block_.get(), block_.get() + file_block_size);
}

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
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int fd_output_buffer::sync() { return drain() ? 0 : -1; }
