// Vocabulary file reader (--vocabulary): the bytes are the file. A file it
// takes must write back to the very same bytes and quantise any descriptor
// to one of its words; anything else is refused with one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "retrieval/vocabulary_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    vocabulary_tree tree;
    std::string why;
    if (!decode_vocabulary(bytes, tree, why)) {
        if (why.empty() || why.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (encode_vocabulary(tree) != bytes) std::abort();
    // Codes made of the file's own bytes, and the extremes.
    std::vector<std::uint8_t> code(tree.length);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < tree.length; ++k)
            code[k] = round == 0 ? 0 : round == 1 ? 255 : data[(k * 7) % size];
        if (tree.word_of(code.data()) >= tree.words()) std::abort();
    }
    return 0;
}
