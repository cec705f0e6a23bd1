// Opening the files a tool writes so that no output can reach what the run
// reads or anything but a plain file of its own.
//
// Every output is absent or a regular file; a symbolic link is never followed
// (it is refused, or removed by name where a temporary is taken over), a FIFO
// or a device is never opened. Outputs are compared with the run's inputs by
// identity (device and inode, or the folder's identity and the name for a
// file not there yet), so that another spelling, a link or a hard link of an
// input is refused like the input itself. Temporaries are created
// exclusively: a name left by a killed run is unlinked, never opened.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// The folder part of a path ("." when it has none, "/" for a file in the
// root) and its file name (what follows the last slash).
std::string folder_of(const std::string& path);
std::string file_name_of(const std::string& path);

// Where a path leads: the file it names (through links, as a reader of the
// path reaches it), or, when there is none yet, its folder and its name.
struct file_place {
    bool known = false;   // false: not even the folder could be found
    bool exists = false;  // dev and ino are the file's; else its folder's, with name
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};

file_place place_of(const std::string& path);
file_place place_of(const struct stat& st);
bool same_place(const file_place& a, const file_place& b);

// The files a run reads (and the outputs it already holds), each with the
// role a message names it by: "the image list", "a key file of the list".
class run_files {
public:
    void add(const std::string& path, const std::string& role);
    // The role and spelling of the entry that path (or the open file st) is,
    // "the image list of this run (s/list.txt)", or "" when it is none of them.
    std::string clash(const std::string& path) const;
    std::string clash(const struct stat& st) const;

private:
    struct entry {
        file_place place;
        std::string path, role;
    };
    std::string clash(const file_place& place) const;
    std::vector<entry> entries_;
};

// Why path cannot be an output replaced as a whole ("" when it can): it must
// be absent or a regular file. The texts are the classic program's:
// "a symbolic link, which is not replaced (name the file it points to)",
// "not a regular file".
std::string output_refusal(const std::string& path);

// The same, and path must be none of files: "it is the image list of this
// run (s/list.txt)".
std::string output_refusal(const std::string& path, const run_files& files);

// The same for a file opened and written in place (a log, a journal): a
// link is "a symbolic link, which is not followed (name the file it points to)".
std::string in_place_output_refusal(const std::string& path, const run_files& files);

// Opens path for writing (and reading, for a journal) without following a
// link: created when absent (created is then true), else it must be a regular
// file ("a symbolic link, which is not followed (name the file it points
// to)", "not a regular file"). It must not be one of files; truncate empties
// it once that is known.
// Returns the descriptor, or -1 with why set to the reason.
int open_output_file(const std::string& path, const run_files& files, bool truncate, bool& created,
                     std::string& why);

// Creates path afresh for this run alone: whatever a killed run left at the
// name (a file, a FIFO, a symbolic link) is removed by name first, then the
// file is created with O_EXCL and O_NOFOLLOW. Refuses a path that is one of
// files (it is not removed) or a folder. Returns the descriptor or -1 with why.
int create_temporary_file(const std::string& path, const run_files& files, std::string& why);
