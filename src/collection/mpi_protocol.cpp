/*
 * Turns the four message structs into flat bytes and back. Each encode appends its fields to a
 * writer behind a four-byte tag, and the matching decode reads them through a reader in the same
 * order and widths, so the two must change together. A failed read sticks in the reader, which
 * lets a decode chain its reads and stop at the first bad one. A decode that returns false may
 * already have changed part of its target.
 */
#include "collection/mpi_protocol.h"

#include <cstring>
#include <type_traits>

namespace {

const std::uint32_t info_magic = 0x504d4931;    // "PMI1"
const std::uint32_t setup_magic = 0x504d5331;   // "PMS1"
const std::uint32_t report_magic = 0x504d5231;  // "PMR1"
const std::uint32_t order_magic = 0x504d4f31;   // "PMO1"

class writer {
public:
    template <typename T>
    void put(T value) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        // Copied byte by byte because the offset need not be aligned for T: after a string of 3
        // characters the next value starts at an odd place.
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }
    // The length goes first as 8 bytes, so "ab" takes 10 bytes and a text may hold zero bytes.
    void put(const std::string& text) {
        put<std::uint64_t>(text.size());
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    // Moves the buffer out, so this is the writer's last call.
    message_bytes take() { return std::move(bytes_); }

private:
    message_bytes bytes_;
};

// Every read checks the bytes left; a failed read leaves the reader failed.
class reader {
public:
    // Keeps a reference, so the bytes must outlive the reader.
    explicit reader(const message_bytes& bytes) : bytes_(bytes) {}

    template <typename T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        // at_ never passes the size, so the subtraction cannot wrap. Once ok_ is false every later
        // get fails too, even if enough bytes are left for it.
        if (!ok_ || bytes_.size() - at_ < sizeof(T)) return ok_ = false;
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool get(std::string& text) {
        std::uint64_t n = 0;
        // Compares n with the bytes left instead of adding it to at_, since a huge n would
        // overflow the sum.
        if (!get(n) || n > bytes_.size() - at_) return ok_ = false;
        text.assign(bytes_.data() + at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    // A count of items of at least item_bytes each: never more than the bytes left could hold.
    bool get_count(std::size_t& n, std::size_t item_bytes) {
        std::uint64_t c = 0;
        // Divides instead of multiplying, so a huge count cannot overflow: with 100 bytes left and
        // items of 16, a count of 6 passes and 7 fails. Callers size their vectors by n, so this
        // also bounds what a damaged count can make them allocate.
        if (!get(c) || c > (bytes_.size() - at_) / item_bytes) return ok_ = false;
        n = static_cast<std::size_t>(c);
        return true;
    }
    bool expect(std::uint32_t magic) {
        std::uint32_t m = 0;
        // The assignment yields false, so a wrong tag both returns false and leaves the reader
        // failed.
        return get(m) && (m == magic || (ok_ = false));
    }
    // All read and nothing left over.
    bool done() const { return ok_ && at_ == bytes_.size(); }

private:
    const message_bytes& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Writes one result in the order get_outcome() reads it; k is the pair's position in the pair
// list, by which the result is identified at the other end.
void put_outcome(writer& w, std::size_t k, const pair_outcome& o) {
    const journal_record& r = o.record;
    w.put<std::uint64_t>(k);
    w.put<std::int32_t>(r.pair.i);
    w.put<std::int32_t>(r.pair.j);
    w.put<std::int32_t>(r.n_matches);
    w.put<std::int32_t>(r.n_groups);
    w.put<std::uint8_t>((o.refused ? 1 : 0) | (o.interrupted ? 2 : 0));
    w.put<std::uint64_t>(r.matches.size());
    for (const feature_match_track& m : r.matches) {
        w.put<std::int32_t>(m.first);
        w.put<std::int32_t>(m.second);
    }
    w.put<std::int32_t>(static_cast<std::int32_t>(r.model.kind));
    for (double v : r.model.matrix) w.put(v);
    w.put<std::int32_t>(r.model.colmap_config);
    w.put<std::int32_t>(r.model.n_inliers);
    w.put(r.log);
    w.put(r.note);
    w.put(o.errors);
}

bool get_outcome(reader& in, std::size_t& k, pair_outcome& o) {
    journal_record& r = o.record;
    std::uint64_t position = 0;
    std::int32_t i = 0, j = 0;
    std::uint8_t flags = 0;  // 1 refused, 2 interrupted
    std::size_t m = 0;
    // n_matches and n_groups are read straight into the record, so they must stay as wide as the
    // int32 written for them. Flags above 3 have bits that put_outcome() never sets. A match takes
    // two int32, 8 bytes, which bounds m before the reserve below.
    if (!in.get(position) || !in.get(i) || !in.get(j) || !in.get(r.n_matches) || !in.get(r.n_groups) ||
        !in.get(flags) || flags > 3 || !in.get_count(m, 2 * sizeof(std::int32_t)))
        return false;
    k = static_cast<std::size_t>(position);
    r.pair = image_pair{i, j};
    o.refused = (flags & 1) != 0;
    o.interrupted = (flags & 2) != 0;
    r.matches.clear();
    r.matches.reserve(m);
    for (std::size_t n = 0; n < m; ++n) {
        std::int32_t a = 0, b = 0;
        if (!in.get(a) || !in.get(b)) return false;
        r.matches.emplace_back(a, b);
    }
    std::int32_t kind = 0;
    // The range is checked on the plain integer, before the cast, so that the model never holds a
    // kind outside the enum. A new kind beyond these two ends needs this check widened.
    if (!in.get(kind) || kind < two_view_model::none || kind > two_view_model::essential) return false;
    r.model.kind = static_cast<two_view_model::kind_t>(kind);
    for (double& v : r.model.matrix)
        if (!in.get(v)) return false;
    std::int32_t config = 0, inliers = 0;
    if (!in.get(config) || !in.get(inliers)) return false;
    r.model.colmap_config = config;
    r.model.n_inliers = inliers;
    return in.get(r.log) && in.get(r.note) && in.get(o.errors);
}

}  // namespace

message_bytes encode(const mpi_rank_info& info) {
    writer w;
    w.put(info_magic);
    w.put<std::int32_t>(info.threads);
    w.put<std::int32_t>(info.cores);
    w.put<std::int32_t>(info.host_cores);
    w.put<std::uint64_t>(info.budget_bytes);
    w.put<std::int64_t>(info.pid);
    w.put(info.host);
    return w.take();
}

bool decode(const message_bytes& bytes, mpi_rank_info& info) {
    reader in(bytes);
    std::int32_t threads = 0, cores = 0, host_cores = 0;
    // Counts below 1 are refused along with short input, so code that gets a decoded rank can rely
    // on at least one thread and one core.
    if (!in.expect(info_magic) || !in.get(threads) || threads < 1 || !in.get(cores) || cores < 1 ||
        !in.get(host_cores) || host_cores < 1 ||
        !in.get(info.budget_bytes) ||
        !in.get(info.pid) || !in.get(info.host))
        return false;
    info.threads = threads;
    info.cores = cores;
    info.host_cores = host_cores;
    return in.done();
}

message_bytes encode(const mpi_setup& setup) {
    writer w;
    w.put(setup_magic);
    w.put<std::int32_t>(setup.status);
    w.put(setup.settings);
    w.put<std::uint64_t>(setup.key_paths.size());
    // The four vectors run in parallel: the other three need at least as many entries as
    // key_paths, whose size alone is sent.
    for (std::size_t i = 0; i < setup.key_paths.size(); ++i) {
        w.put(setup.key_paths[i]);
        w.put<std::uint64_t>(setup.content_hashes[i]);
        for (double v : setup.calibrations[i]) w.put(v);
        w.put<std::uint8_t>(setup.calibration_known[i] ? 1 : 0);
    }
    return w.take();
}

bool decode(const message_bytes& bytes, mpi_setup& setup) {
    reader in(bytes);
    std::int32_t status = 0;
    std::size_t n = 0;
    // The least an image can take: 8 bytes of path length, 8 of hash and nine doubles, 88 in all.
    // The path's text and the known flag come on top, so no valid count is refused.
    const std::size_t image_bytes = sizeof(std::uint64_t) * 2 + 9 * sizeof(double);
    if (!in.expect(setup_magic) || !in.get(status) || !in.get(setup.settings) || !in.get_count(n, image_bytes))
        return false;
    setup.status = status;
    // All four vectors get n entries before the loop, which then fills them by index.
    setup.key_paths.assign(n, std::string());
    setup.content_hashes.assign(n, 0);
    setup.calibrations.assign(n, std::array<double, 9>{});
    setup.calibration_known.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (!in.get(setup.key_paths[i]) || !in.get(setup.content_hashes[i])) return false;
        for (double& v : setup.calibrations[i])
            if (!in.get(v)) return false;
        // Read through a byte because an element of vector<bool> is a proxy and cannot be bound to
        // the reference that get() takes.
        std::uint8_t known = 0;
        if (!in.get(known) || known > 1) return false;
        setup.calibration_known[i] = known == 1;
    }
    return in.done();
}

message_bytes encode(const mpi_report& report) {
    writer w;
    w.put(report_magic);
    // Three flags share one byte: a report that wants work and was interrupted has 1 + 2 = 3. The
    // decode refuses values above 7, so a fourth flag needs that limit raised as well.
    w.put<std::uint8_t>((report.wants_work ? 1 : 0) | (report.interrupted ? 2 : 0) | (report.finished ? 4 : 0));
    w.put(report.error);
    w.put<std::uint64_t>(report.peak_memory);
    w.put<std::uint32_t>(report.free_threads);
    w.put<std::uint64_t>(report.results.size());
    for (const auto& r : report.results) put_outcome(w, r.first, r.second);
    return w.take();
}

bool decode(const message_bytes& bytes, mpi_report& report) {
    reader in(bytes);
    std::uint8_t flags = 0;
    std::size_t n = 0;
    // 49 bytes. It serves only to cap the resize below, so a lower bound is enough; get_outcome()
    // checks each field against the bytes really left.
    const std::size_t outcome_bytes = 8 + 4 * 4 + 1 + 3 * 8;  // an outcome without matches and text
    if (!in.expect(report_magic) || !in.get(flags) || flags > 7 || !in.get(report.error) ||
        !in.get(report.peak_memory) || !in.get(report.free_threads) || !in.get_count(n, outcome_bytes))
        return false;
    report.wants_work = flags & 1;
    report.interrupted = flags & 2;
    report.finished = flags & 4;
    report.results.clear();
    report.results.resize(n);
    // The results are filled in place, and one bad outcome fails the whole report.
    for (auto& r : report.results)
        if (!get_outcome(in, r.first, r.second)) return false;
    return in.done();
}

message_bytes encode(const mpi_order& order) {
    writer w;
    w.put(order_magic);
    w.put<std::uint8_t>(order.kind);
    w.put<std::uint64_t>(order.pairs.size());
    for (const auto& p : order.pairs) {
        w.put<std::uint64_t>(p.first);
        w.put<std::int32_t>(p.second.i);
        w.put<std::int32_t>(p.second.j);
    }
    return w.take();
}

bool decode(const message_bytes& bytes, mpi_order& order) {
    reader in(bytes);
    std::uint8_t kind = 0;
    std::size_t n = 0;
    // 16 is the exact size of one pair as encoded: 8 bytes of position and two int32. The kind
    // must lie between the first and last enum values, since the cast below checks nothing.
    if (!in.expect(order_magic) || !in.get(kind) || kind < mpi_order::block || kind > mpi_order::bye ||
        !in.get_count(n, 16))
        return false;
    order.kind = static_cast<mpi_order::kind_t>(kind);
    // Only a block may carry pairs; a block with none is accepted.
    if (n > 0 && order.kind != mpi_order::block) return false;
    order.pairs.resize(n);
    for (auto& p : order.pairs) {
        std::uint64_t k = 0;
        if (!in.get(k) || !in.get(p.second.i) || !in.get(p.second.j)) return false;
        p.first = static_cast<std::size_t>(k);
    }
    return in.done();
}
