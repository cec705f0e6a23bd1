/*
 * Converts a vocabulary tree to and from one byte string and moves that string to and from disk.
 * The layout is a fixed header, a first child and child count per node, the centres of all nodes,
 * and a checksum over everything before it. Decoding accepts only the form encoding is meant to
 * produce: nodes in breadth-first order, each reachable from the root. Any change to the layout
 * has to be made in both directions, together with the header size and the version.
 */
#include "retrieval/vocabulary_file.h"

#include <cstring>

#include "io/file_streams.h"
#include "io/output_file.h"

namespace {

const char magic[8] = {'P', 'L', 'N', 'R', 'V', 'O', 'C', 'B'};
// 8 bytes of magic, six 32-bit fields and two 64-bit fields: 8 + 24 + 16.
const std::size_t header_bytes = 48;
const std::size_t checksum_bytes = 8;
const std::uint32_t max_length = 4096;
const std::uint32_t max_branching = 256;
// Decoding keeps each node's level in one byte, which this limit must not outgrow.
const std::uint32_t max_depth = 16;

std::uint64_t fnv1a(const char* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t k = 0; k < size; ++k) {
        // Going through unsigned char gives the same hash whether plain char is signed or not.
        h ^= static_cast<unsigned char>(data[k]);
        h *= 1099511628211ULL;
    }
    return h;
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}
std::uint32_t get32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
    // set all the higher bits.
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + b])) << (8 * b);
    return v;
}
std::uint64_t get64(const std::string& in, std::size_t at) {
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + b])) << (8 * b);
    return v;
}

}  // namespace

// The order of these calls fixes the offsets that decode_vocabulary reads: version at 8, length at
// 12, up to trained_on at 40, then the nodes from 48.
std::string encode_vocabulary(const vocabulary_tree& tree) {
    std::string out(magic, sizeof magic);
    put32(out, vocabulary_file_version);
    put32(out, static_cast<std::uint32_t>(tree.length));
    put32(out, static_cast<std::uint32_t>(tree.branching));
    put32(out, static_cast<std::uint32_t>(tree.depth));
    put32(out, static_cast<std::uint32_t>(tree.nodes()));
    put32(out, static_cast<std::uint32_t>(tree.words()));
    put64(out, tree.seed);
    put64(out, tree.trained_on);
    for (std::size_t k = 0; k < tree.nodes(); ++k) {
        put32(out, tree.first_child[k]);
        put32(out, tree.child_count[k]);
    }
    out.append(reinterpret_cast<const char*>(tree.centres.data()), tree.centres.size());
    // Must come last, as the hash covers all bytes written so far, header included.
    put64(out, fnv1a(out.data(), out.size()));
    return out;
}

// Checks run from the cheapest and most general to the structure of the tree, and each relies on
// those before it. On failure, why holds the reason and the caller's tree is unchanged.
bool decode_vocabulary(const std::string& in, vocabulary_tree& tree, std::string& why) {
    auto fail = [&why](const std::string& what) {
        why = what;
        return false;
    };
    if (in.size() < sizeof magic || std::memcmp(in.data(), magic, sizeof magic) != 0)
        return fail("not a vocabulary file (no PLNRVOCB magic)");
    if (in.size() < header_bytes + checksum_bytes)
        return fail("truncated: " + std::to_string(in.size()) + " bytes, shorter than a vocabulary header");
    // Tested before the checksum, so that a file of another version is reported as such even if
    // its layout puts the checksum elsewhere.
    const std::uint32_t version = get32(in, 8);
    if (version != vocabulary_file_version)
        return fail("vocabulary version " + std::to_string(version) + " is not supported (this build reads version " +
                    std::to_string(vocabulary_file_version) + ")");
    if (get64(in, in.size() - checksum_bytes) != fnv1a(in.data(), in.size() - checksum_bytes))
        return fail("checksum mismatch: the file is damaged or cut short");
    const std::uint32_t length = get32(in, 12), branching = get32(in, 16), depth = get32(in, 20);
    const std::uint32_t nodes = get32(in, 24), words = get32(in, 28);
    if (length < 1 || length > max_length)
        return fail("descriptor length " + std::to_string(length) + " is outside 1 to " + std::to_string(max_length));
    if (branching < 2 || branching > max_branching)
        return fail("branching " + std::to_string(branching) + " is outside 2 to " + std::to_string(max_branching));
    if (depth < 1 || depth > max_depth)
        return fail("depth " + std::to_string(depth) + " is outside 1 to " + std::to_string(max_depth));
    // The sizes the header claims must be the bytes there are, checked
    // before anything is allocated for them.
    const std::size_t per_node = 8 + static_cast<std::size_t>(length);
    // The size test above keeps this from wrapping below zero. With length 128 a node takes 136
    // bytes, so 11 nodes need a body of 1496 bytes and a file of 1552.
    const std::size_t body = in.size() - header_bytes - checksum_bytes;
    // Dividing the body, instead of multiplying the claimed node count, leaves no product that
    // could overflow.
    if (nodes < 1 || nodes > (1u << 31) || body % per_node != 0 || body / per_node != nodes)
        return fail("the header claims " + std::to_string(nodes) + " nodes of " + std::to_string(length) +
                    " values, but the file holds " + std::to_string(in.size()) + " bytes");

    vocabulary_tree t;
    t.length = length;
    t.branching = static_cast<int>(branching);
    t.depth = static_cast<int>(depth);
    t.seed = get64(in, 32);
    t.trained_on = get64(in, 40);
    t.first_child.resize(nodes);
    t.child_count.resize(nodes);
    std::vector<std::uint8_t> level(nodes, 0);
    std::size_t next = 1;  // the first child of the next node with children
    for (std::size_t k = 0; k < nodes; ++k) {
        t.first_child[k] = get32(in, header_bytes + 8 * k);
        t.child_count[k] = get32(in, header_bytes + 8 * k + 4);
        // Children are handed out in order, so node k must already lie below next. In a tree of 4
        // nodes, a root with 3 children moves next from 1 to 4 and covers the rest. A root with 2
        // moves it only to 3, and node 3 is refused if nodes 1 and 2 are leaves.
        if (k > 0 && k >= next) return fail("node " + std::to_string(k) + " has no parent");
        if (t.child_count[k] == 0) {
            if (t.first_child[k] != 0) return fail("leaf node " + std::to_string(k) + " names a first child");
            continue;
        }
        if (t.child_count[k] < 2 || t.child_count[k] > branching)
            return fail("node " + std::to_string(k) + " has " + std::to_string(t.child_count[k]) +
                        " children (2 to the branching " + std::to_string(branching) + ")");
        // next never exceeds nodes, so the subtraction cannot wrap, and the loop below stays
        // inside level.
        if (t.first_child[k] != next || t.child_count[k] > nodes - next)
            return fail("node " + std::to_string(k) + "'s children are not the next nodes in breadth-first order");
        if (level[k] + 1u > depth)
            return fail("node " + std::to_string(k) + " has children below the depth " + std::to_string(depth));
        // Children always come after their parent, so a node's level is set before the loop
        // reaches it.
        for (std::size_t c = next; c < next + t.child_count[k]; ++c) level[c] = static_cast<std::uint8_t>(level[k] + 1);
        next += t.child_count[k];
    }
    if (next != nodes) return fail("node " + std::to_string(next) + " has no parent");
    const std::size_t centres_at = header_bytes + 8 * static_cast<std::size_t>(nodes);
    t.centres.assign(in.begin() + static_cast<std::ptrdiff_t>(centres_at),
                     in.begin() + static_cast<std::ptrdiff_t>(centres_at + static_cast<std::size_t>(nodes) * length));
    // Node 0 has a centre slot like the others, which must be all zeros.
    for (std::size_t d = 0; d < length; ++d)
        if (t.centres[d] != 0) return fail("the root has a centre");
    // The file stores only how many words there are, so the numbering is rebuilt from the nodes
    // and its count compared with the header.
    t.number_words();
    if (t.words() != words)
        return fail("the header claims " + std::to_string(words) + " words, but the tree has " +
                    std::to_string(t.words()) + " leaves");
    // Reached only when every check has passed, so a caller never sees a half-read tree.
    tree = std::move(t);
    return true;
}

bool read_vocabulary_file(const std::string& path, std::size_t max_bytes, vocabulary_tree& tree,
                          std::string& error) {
    // A regular file only: a FIFO or a device is refused without waiting on it.
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(path, not_regular, error_number, size);
    if (fd < 0) {
        error = path + (not_regular ? ": the vocabulary is not a regular file"
                                    : ": cannot open the vocabulary file (" + system_reason(error_number) + ")");
        return false;
    }
    fd_input_buffer buffer(fd);
    // Refuses an oversized file before reading any of it; the loop below repeats the test on the
    // bytes actually read.
    if (static_cast<std::uint64_t>(size) > max_bytes) {
        error = path + ": " + std::to_string(size) + " bytes, more than a vocabulary of this run may hold (" +
                std::to_string(max_bytes) + ")";
        return false;
    }
    // What is read is what the file holds, however its size changes meanwhile.
    std::string bytes;
    while (buffer.refill()) {
        bytes.append(buffer.unread_begin(), buffer.unread_end());
        // Marks the appended bytes as used, so the next refill brings new ones.
        buffer.take(static_cast<std::size_t>(buffer.unread_end() - buffer.unread_begin()));
        if (bytes.size() > max_bytes) {
            error = path + ": grew beyond " + std::to_string(max_bytes) + " bytes while it was read";
            return false;
        }
    }
    // The loop also ends on a read error, which has to be told apart from the end of the file
    // before decoding.
    if (buffer.error_number() != 0) {
        error = path + ": read error in the vocabulary file";
        return false;
    }
    std::string why;
    if (!decode_vocabulary(bytes, tree, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

// The whole file is encoded in memory first, so that it can be handed over in a single atomic
// write.
bool write_vocabulary_file(const std::string& path, const vocabulary_tree& tree, std::string& error) {
    std::string why;
    if (!write_file_atomically(path, encode_vocabulary(tree), why)) {
        error = path + ": cannot write the vocabulary (" + why + ")";
        return false;
    }
    return true;
}
