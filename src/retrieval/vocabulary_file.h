// The vocabulary file: a trained tree, so that a later run (or another
// collection) quantises against the same words.
//
// Little-endian binary:
//   "PLNRVOCB"        8 bytes, magic
//   version           u32 (1)
//   length            u32, values per descriptor (1 to 4096)
//   branching, depth  u32 each (2 to 256, 1 to 16)
//   nodes             u32 (1 to 2^31)
//   words             u32, the leaves
//   seed              u64
//   trained on        u64, training descriptors
//   nodes x (first child u32, child count u32), breadth first
//   nodes x length bytes, the centres (the root's are 0)
//   checksum          u64, FNV-1a of every byte before it
// A reader checks every field, that the sizes are those of the bytes the
// file holds, and that the nodes form one tree within branching and depth.
#pragma once

#include <string>

#include "retrieval/vocabulary_tree.h"

constexpr std::uint32_t vocabulary_file_version = 1;

// The file's bytes for a tree.
std::string encode_vocabulary(const vocabulary_tree& tree);

// The tree of a file's bytes; false with why set when they are not a whole,
// consistent vocabulary file.
bool decode_vocabulary(const std::string& bytes, vocabulary_tree& tree, std::string& why);

// Reads a vocabulary file of at most max_bytes (a larger file is refused
// before it is read); error is "<file>: <why>".
bool read_vocabulary_file(const std::string& path, std::size_t max_bytes, vocabulary_tree& tree, std::string& error);

// Writes the file whole or not at all; error is "<file>: <why>".
bool write_vocabulary_file(const std::string& path, const vocabulary_tree& tree, std::string& error);
