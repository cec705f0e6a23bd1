// Opening input files without ever waiting on a FIFO or a device, buffered
// streams over file descriptors and whole writes, so that a file is opened
// once and every system error reaches the message that reports it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <sys/types.h>

// Opens path for reading if it is a regular file. Returns the descriptor, or
// -1 with not_regular set when the path names anything else (a folder, a FIFO,
// a device: refused without blocking), or with error_number set to the
// system's reason when it cannot be opened at all. size receives the file's
// size at opening time.
int open_regular_file(const std::string& path, bool& not_regular, int& error_number, off_t& size);

// Bytes the buffered streams below move per system call.
constexpr std::size_t file_block_size = 1 << 16;

// The system's text for an error number ("No such file or directory").
std::string system_reason(int error_number);

// A read buffer that remembers the error which ended its input early.
class input_buffer : public std::streambuf {
public:
    // 0 while nothing went wrong; else the errno of the failed read.
    int error_number() const { return error_number_; }

    // The bytes read and not yet taken, for readers that scan them in place.
    const char* unread_begin() const { return gptr(); }
    const char* unread_end() const { return egptr(); }
    void take(std::size_t n) { setg(eback(), gptr() + n, egptr()); }
    // Reads the next block once every byte is taken; false at the end of the
    // input or on an error (see error_number).
    bool refill() { return gptr() < egptr() || underflow() != traits_type::eof(); }

protected:
    int error_number_ = 0;
};

// Reads an open descriptor in blocks; closes it when destroyed.
class fd_input_buffer : public input_buffer {
public:
    explicit fd_input_buffer(int fd);
    ~fd_input_buffer() override;
    fd_input_buffer(const fd_input_buffer&) = delete;
    fd_input_buffer& operator=(const fd_input_buffer&) = delete;

protected:
    int_type underflow() override;

private:
    int fd_;
    std::unique_ptr<char[]> block_;
};

// Opens path as a regular file and hands its bytes to read, which returns
// whether it took them (setting error when not). False with error
// "<path>: not a regular file" or "<path>: cannot be opened (<why>)" when it
// cannot be opened, and "<path>: cannot be read (<why>)" when a read failed,
// whatever read made of the input cut short; else what read returned.
bool read_regular_file(const std::string& path, std::string& error, const std::function<bool(input_buffer&)>& read);

// Bytes held in memory (not copied: they must outlive the buffer).
class memory_input_buffer : public input_buffer {
public:
    memory_input_buffer(const char* data, std::size_t size);
};

// Reads an open descriptor at any offset (pread), for a file that is also
// written through the same descriptor: seeking drops what was read ahead, so
// the blocks are small (a seek to each short record reads one). The
// descriptor stays the caller's.
class fd_positional_buffer : public std::streambuf {
public:
    static constexpr std::size_t block_size = 8192;

    explicit fd_positional_buffer(int fd);
    fd_positional_buffer(const fd_positional_buffer&) = delete;
    fd_positional_buffer& operator=(const fd_positional_buffer&) = delete;
    int error_number() const { return error_number_; }

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    int fd_;
    int error_number_ = 0;
    off_t block_start_ = 0;  // file offset of the get area's first byte
    std::unique_ptr<char[]> block_;
};

// Writes all of data to fd, resuming after interruptions and short writes.
// False when the system took none of what was left (errno says why).
bool write_fully(int fd, const char* data, std::size_t size);

// fsync of the folder that holds path, so that a name created or renamed in
// it is on disk. False (errno says why) when the folder cannot be synced.
bool sync_folder_of(const std::string& path);

// Writes to an open descriptor in blocks. The descriptor stays the caller's.
class fd_output_buffer : public std::streambuf {
public:
    explicit fd_output_buffer(int fd);
    fd_output_buffer(const fd_output_buffer&) = delete;
    fd_output_buffer& operator=(const fd_output_buffer&) = delete;
    // 0 while every byte was written; else the errno of the failed write.
    int error_number() const { return error_number_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool drain();

    int fd_;
    int error_number_ = 0;
    std::unique_ptr<char[]> block_;
};
