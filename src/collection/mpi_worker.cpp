/*
 * Runs a matching rank on behalf of rank 0. After a broadcast setup it loops: it collects results
 * from its thread pool, handles the orders that have arrived and sends at most one report per
 * turn, while the pool's threads match. A block's images are loaded before its pairs are queued,
 * and the first failure is kept in one error string that goes out with a report. After the report
 * marked finished, the rank reads orders until bye, completes its sends and takes its exit status
 * from a second broadcast.
 */
#include "collection/mpi_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "collection/calibration.h"
#include "collection/image_store.h"
#include "io/input_files.h"
#include "collection/interrupts.h"
#include "collection/memory_budget.h"
#include "collection/mpi_protocol.h"
#include "collection/mpi_rank_pool.h"
#include "collection/mpi_transport.h"
#include "collection/pair_job.h"
#include "collection/scheduler.h"
#include "collection/system_resources.h"

namespace {

// The images of this rank: read when a block first needs them.
class worker_images {
public:
    // Keeps a reference to the setup, which must therefore outlive this object. Every image gets
    // its slot in the store here, before any is read, under its index in key_paths.
    explicit worker_images(const mpi_setup& setup) : setup_(setup), loaded_(setup.key_paths.size(), false) {
        store_.resize(static_cast<int>(setup.key_paths.size()));
    }

    const image_store& store() const { return store_; }

    // Reads the images of these pairs not read yet, on up to `threads` threads.
    // False, with error set, when a key file cannot be read or holds other
    // keypoints than rank 0 read.
    bool load(const std::vector<std::pair<std::size_t, image_pair>>& pairs, int threads, std::string& error) {
        // An image is marked as soon as it is listed, so with nothing loaded yet the pairs (0,1)
        // and (0,2) give the list 0, 1, 2, and image 0 is read once.
        std::vector<int> missing;
        for (const auto& p : pairs)
            for (int i : {p.second.i, p.second.j})
                if (!loaded_[static_cast<std::size_t>(i)]) {
                    loaded_[static_cast<std::size_t>(i)] = true;  // once, even if it fails: the run stops then
                    missing.push_back(i);
                }
        if (missing.empty()) return true;
        struct read_image {
            compact_keypoints keypoints;
            std::string error;
        };
        ordered_jobs<read_image> jobs;
        jobs.count = missing.size();
        jobs.threads = threads;
        jobs.window = missing.size();
        jobs.work = [&](std::size_t m) {
            read_image r;
            const std::string& path = setup_.key_paths[static_cast<std::size_t>(missing[m])];
            feature_set feats;
            if (read_key_file(path, feats, r.error)) {
                r.keypoints = compress_keypoints(feats);
                if (r.keypoints.hash != setup_.content_hashes[static_cast<std::size_t>(missing[m])])
                    r.error = path + ": other keypoints than rank 0 read (the file changed during the run, or the "
                                     "ranks do not see the same files)";
            }
            return r;
        };
        jobs.deliver = [&](std::size_t m, read_image& r) {
            if (!r.error.empty()) {
                if (error.empty()) error = r.error;
                return;
            }
            store_.set(missing[m], std::move(r.keypoints));
        };
        run_ordered_jobs(jobs);
        return error.empty();
    }

private:
    const mpi_setup& setup_;
    image_store store_;
    std::vector<bool> loaded_;
};

// Accepts pairs with 0 <= i < j < n_images: with 10 images (3,9) passes, while (9,3), (3,3) and
// (3,10) do not. load() uses these indices unchecked on the flags and key paths, so a block has to
// pass here first. A block without pairs passes.
bool valid_block(const mpi_order& order, std::size_t n_images) {
    for (const auto& p : order.pairs)
        if (p.second.i < 0 || p.second.j <= p.second.i || static_cast<std::size_t>(p.second.j) >= n_images)
            return false;
    return true;
}

// A broadcast is collective, so this rank has to take part in it even after an error of its own. A
// message that cannot be decoded gives status 1.
int final_status() {
    message_bytes bytes;
    mpi_broadcast(bytes);
    mpi_setup status;
    return decode(bytes, status) ? status.status : 1;
}

}  // namespace

int run_mpi_worker(const match_settings& s, int threads, int read_threads, std::size_t budget_bytes) {
    // An interrupt of any rank stops the whole run as on one machine: this
    // rank tells rank 0, which stops every rank and keeps the journal. A
    // second one ends the process at once.
    catch_interrupts(request_interrupt);
    message_bytes bytes;
    mpi_broadcast(bytes);
    mpi_setup setup;
    if (!decode(bytes, setup)) return 1;
    if (setup.status != 0) return setup.status;  // rank 0 stopped before matching

    std::string error;
    // No return here: the mismatch becomes the rank's error, so the loop's first turn reports it
    // and rank 0 hears of it like any other failure.
    if (setup.settings != settings_fingerprint(s))
        error = "other settings than rank 0's (" + settings_fingerprint(s) + ")";
    std::vector<image_calibration> calibrations(setup.calibrations.size());
    for (std::size_t i = 0; i < calibrations.size(); ++i) {
        calibrations[i].K = setup.calibrations[i];
        calibrations[i].known = setup.calibration_known[i];
    }
    worker_images images(setup);
    const matcher_options options = to_matcher_options(s);
    shared_memory_budget budget(budget_for_pairs(budget_bytes));
    pair_stage_options stages = stage_options(s);
    stages.growth.interrupt = &interrupt_requested();
    const pair_job match_pair(images.store(), calibrations, options, stages, s.seed, budget);

    mpi_outbox outbox;
    {
        // Declared last and in a scope of its own, so that the pool is destroyed before the
        // matcher, images and budget its threads use.
        rank_pool pool(threads, [&](image_pair p) { return match_pair(p); });
        bool asking = false, ending = false, stopping = false, told_interrupt = false, told_error = false;
        for (;;) {
            mpi_report report;
            try {
                report.results = pool.take(std::chrono::milliseconds(1));
            } catch (const std::exception& e) {
                if (error.empty()) error = e.what();
            }
            int from = 0;
            while (mpi_receive_ready(0, tag_order, bytes, from)) {
                mpi_order order;
                if (!decode(bytes, order) || order.kind == mpi_order::bye ||
                    (order.kind == mpi_order::block && !valid_block(order, setup.key_paths.size()))) {
                    if (error.empty()) error = "a malformed message from rank 0";
                    continue;
                }
                // Any well-formed order answers the open request, end and stop included. The
                // finished test below demands that no request is open, so leaving this set would
                // keep the loop running.
                asking = false;
                if (order.kind == mpi_order::end) ending = true;
                if (order.kind == mpi_order::stop) {
                    stopping = true;
                    pool.drop_queued();
                }
                if (order.kind != mpi_order::block || stopping || !error.empty()) continue;
                // Pairs are queued only once all images of their block have loaded. If one fails,
                // none of the block's pairs is queued, and the error goes out in this same turn.
                if (images.load(order.pairs, std::max(threads, read_threads), error))
                    for (const auto& p : order.pairs) pool.add(p.first, p.second);
            }
            if (!told_interrupt && interrupt_requested().load(std::memory_order_relaxed))
                report.interrupted = told_interrupt = true;
            if (!error.empty() && !told_error) {
                pool.drop_queued();
                report.error = error;
                told_error = true;
            }
            // One request is open at a time, made while fewer pairs wait than there are threads:
            // with 8 threads, 7 waiting pairs trigger it and 8 do not. New work can so arrive
            // before the threads run dry.
            if (!ending && !stopping && error.empty() && !asking &&
                pool.queued() < static_cast<std::size_t>(pool.threads()))
                report.wants_work = asking = true;
            // Done when nothing more will come; results taken above go with the last report.
            report.finished = (ending || stopping || !error.empty()) && !asking && pool.idle();
            if (report.finished) report.peak_memory = peak_resident_memory();
            report.free_threads = static_cast<std::uint32_t>(pool.free_threads());
            // A turn with nothing to tell sends nothing; otherwise rank 0 would get an empty
            // report on every short turn.
            if (report.finished || report.wants_work || report.interrupted || !report.error.empty() ||
                !report.results.empty())
                outbox.send(0, tag_report, encode(report));
            outbox.progress();
            if (report.finished) break;
        }
    }
    // Orders sent before rank 0 saw the last report end with "bye".
    for (bool bye = false; !bye;) {
        int from = 0;
        if (!mpi_receive_ready(0, tag_order, bytes, from)) {
            outbox.progress();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        mpi_order order;
        bye = decode(bytes, order) && order.kind == mpi_order::bye;
    }
    outbox.flush();
    return final_status();
}
