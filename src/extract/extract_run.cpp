/*
 * Runs a whole extraction: gathers the images, lets a pool of threads turn each into keypoints and
 * descriptors, and collects the results in input order. Workers claim indices and put results into
 * a shared map; the calling thread takes them out one by one, feeds the database writer if there
 * is one, reports failures and drives the progress display. In key file mode the workers write the
 * files themselves. A shared memory budget holds back images that would not fit beside those under
 * way. The pool is joined before any outcome is judged, since the workers use local variables of
 * the run.
 */
#include "extract/extract_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "colmap/colmap_feature_writer.h"
#include "colmap/colmap_key_export.h"
#include "extract/extract_progress.h"
#include "extract/image_file.h"
#include "extract/image_inputs.h"
#include "collection/interrupts.h"
#include "io/output_file.h"
#include "extract/sift_extraction.h"
#include "collection/system_resources.h"

namespace {

std::atomic<bool> interrupted(false);

// Only sets the flag; the collecting loop in run_extract looks at it on each pass and does the
// actual stopping.
void on_interrupt(int) { interrupted = true; }

// Memory the images being extracted hold at once. An image larger than the
// whole budget still runs, alone.
class image_memory_budget {
public:
    explicit image_memory_budget(std::size_t total) : total_(total) {}

    void acquire(std::size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        // With a total of 4 GB and 3 GB held, a request for 2 GB waits. A request for 6 GB passes
        // once held_ is 0; without that first test it would wait for ever.
        freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= total_; });
        held_ += bytes;
    }
    // Must be given the same figure as the matching acquire, or held_ drifts and the budget is
    // wrong for the rest of the run.
    void release(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= bytes;
        }
        // Waiters ask for different amounts, so all are woken: the one that notify_one picked
        // might still not fit while another would.
        freed_.notify_all();
    }

private:
    const std::size_t total_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t held_ = 0;
};

// What a worker hands to the collecting thread. It starts as a failure, so an early return needs
// to set only error.
struct image_result {
    bool ok = false;
    std::string error;  // "<what>: <why>" when not ok
    image_features features;  // kept for the database only
    colmap_new_camera camera;
    std::size_t n_keypoints = 0;
};

// COLMAP's camera for an image it knows nothing about but its size and,
// perhaps, its EXIF focal length: SIMPLE_RADIAL, principal point at the
// centre, no distortion; without EXIF its own guess, 1.2 times the longer side.
colmap_new_camera default_camera(int width, int height, double exif_focal) {
    colmap_new_camera c;
    c.model = colmap_model_simple_radial;
    c.width = width;
    c.height = height;
    c.prior_focal_length = exif_focal > 0;
    // A 4000 x 3000 image without EXIF focal length gets 1.2 * 4000 = 4800 pixels and its centre
    // at (2000, 1500).
    const double f = exif_focal > 0 ? exif_focal : 1.2 * std::max(width, height);
    c.params = {f, 0.5 * width, 0.5 * height, 0.0};
    return c;
}

feature_set with_descriptors(const image_features& f) {
    feature_set out = f.keypoints;
    // The descriptors lie end to end in one array, so keypoint k owns the elements from k *
    // sift_descriptor_length up to the next multiple. The array must hold that many for every
    // keypoint.
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k].descr.assign(f.descriptors.begin() + static_cast<std::ptrdiff_t>(k * sift_descriptor_length),
                            f.descriptors.begin() + static_cast<std::ptrdiff_t>((k + 1) * sift_descriptor_length));
    return out;
}

// Shared by all workers: process() is const and keeps its state in locals, apart from the budget,
// which has its own mutex and is therefore mutable. The settings are held by reference and must
// outlive the object.
class extraction {
public:
    extraction(const extract_settings& s, std::size_t budget) : s_(s), budget_(budget) {
        sift_.max_features = s.max_features;
        sift_.max_image_size = s.max_image_size;
        sift_.contrast_threshold = s.contrast_threshold;
        sift_.edge_threshold = s.edge_threshold;
        sift_.root_sift = s.root_sift;
        orient_ = s.exif_orientation == extract_settings::orientation::automatic
                      ? s.colmap_database.empty()
                      : s.exif_orientation == extract_settings::orientation::honoured;
    }

    // Takes one image from file to result: read, check the size, wait for memory, decode, detect,
    // and in key file mode write the key file. A failure comes back in error and does not stop the
    // other images.
    image_result process(const image_job& job) const {
        image_result r;
        std::vector<std::uint8_t> bytes;
        std::string why;
        if (!read_image_bytes(job.image_path, bytes, why)) {
            r.error = job.image_path + ": " + why;
            return r;
        }
        int stored_w = 0, stored_h = 0;
        const bool header = image_header_size(bytes, stored_w, stored_h);
        // Widened before multiplying: 50000 x 50000 is 2.5 billion, more than an int holds.
        if (header && static_cast<long long>(stored_w) * stored_h > s_.max_pixels) {
            r.error = job.image_path + ": " + too_many_pixels(stored_w, stored_h, s_.max_pixels);
            return r;
        }
        // A header that is not read here: budget for the largest image the detector sees.
        int w = s_.max_image_size, h = s_.max_image_size;
        if (header) detection_size(stored_w, stored_h, s_.max_image_size, w, h);
        // Grey pixels take one byte each, so a 4000 x 3000 image counts 12 million bytes. Without
        // a header size, four times the file's size stands in as a guess.
        const std::size_t decoded = header ? static_cast<std::size_t>(stored_w) * stored_h : 4 * bytes.size();
        const std::size_t estimate = sift_memory_estimate(w, h) + decoded + bytes.size();
        budget_.acquire(estimate);
        {
            // The inner block ends the life of the pixels before the budget is given back, so the
            // next image is not let in while they are still held.
            cv::Mat grey;
            if (!decode_grey(bytes, s_.max_pixels, orient_, grey, why)) {
                // This early return has to give the bytes back as well, or later images would wait
                // for memory that is never released.
                budget_.release(estimate);
                r.error = job.image_path + ": " + why;
                return r;
            }
            // Needs the file's bytes, so it comes before they are dropped. If the header was not
            // read, the decoded width stands in for the stored one.
            const double focal = exif_focal_length(bytes, header ? stored_w : grey.cols, grey.cols, grey.rows);
            // Assigning an empty vector frees the storage before detection, the hungry step;
            // clear() would keep the capacity.
            bytes = std::vector<std::uint8_t>();
            detect_sift(grey, sift_, r.features);
            r.camera = default_camera(grey.cols, grey.rows, focal);
        }
        budget_.release(estimate);
        // Counted now because key file mode empties the features just below.
        r.n_keypoints = r.features.keypoints.size();
        if (s_.colmap_database.empty()) {
            const std::string text = key_file_text(with_descriptors(r.features));
            // The key file text holds everything needed, so a result waiting for its turn in the
            // map carries no features.
            r.features = image_features();
            if (!write_file_atomically(job.key_path, text, why)) {
                r.error = job.key_path + ": cannot be written (" + why + ")";
                return r;
            }
        }
        r.ok = true;
        return r;
    }

private:
    const extract_settings& s_;
    sift_settings sift_;
    bool orient_ = true;
    mutable image_memory_budget budget_;
};

std::string per_image(std::size_t keypoints, std::size_t images) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", images ? static_cast<double>(keypoints) / images : 0.0);
    return buf;
}

}  // namespace

// Returns 0 only if every image was extracted and the output written; a single failed or refused
// image makes it extract_exit_failure, though the other images are still written.
int run_extract(const extract_settings& s, ostrel::message_sink& sink, bool terminal) {
    const bool to_database = !s.colmap_database.empty();
    image_inputs inputs;
    std::string error;
    if (!collect_image_inputs(s.input, to_database, inputs, error)) {
        sink.err() << "[ERROR] " << error << std::endl;
        return extract_exit_failure;
    }
    if (inputs.jobs.empty() && inputs.refused.empty()) {
        sink.err() << "[ERROR] " << s.input << ": "
                   << (inputs.from_folder ? "holds no image files (.jpg, .png, .tif, ...)" : "names no images")
                   << std::endl;
        return extract_exit_failure;
    }

    std::unique_ptr<colmap_feature_writer> writer;
    if (to_database) {
        struct stat target, image;
        // Compares device and inode rather than paths, so a link or another spelling of the same
        // file is caught too. It has to run before the writer is created, which may replace an
        // existing file. A target that does not exist yet needs no check.
        if (stat(s.colmap_database.c_str(), &target) == 0)
            for (const image_job& job : inputs.jobs)
                if (stat(job.image_path.c_str(), &image) == 0 && image.st_dev == target.st_dev &&
                    image.st_ino == target.st_ino) {
                    sink.err() << "[ERROR] " << s.colmap_database << ": is the input image " << job.image_path
                               << ", which is not replaced" << std::endl;
                    return extract_exit_failure;
                }
        writer = colmap_feature_writer::create(s.colmap_database, s.overwrite, error);
        if (!writer) {
            sink.err() << "[ERROR] " << error << std::endl;
            return extract_exit_failure;
        }
    }

    for (const std::string& r : inputs.refused) sink.err() << "[ERROR] " << r << std::endl;

    // Each image on one thread, OpenCV's own parallel loops run inline: no
    // oversubscription, and a result that does not depend on the thread count.
    cv::setNumThreads(1);
    const std::size_t n = inputs.jobs.size();
    // No more threads than images: 3 images on 8 cores start 3 threads. With no images one thread
    // starts and ends at once.
    const int threads = static_cast<int>(std::min<std::size_t>(
        n ? n : 1, static_cast<std::size_t>(s.threads > 0 ? s.threads : std::max(1, available_cores()))));
    std::size_t budget = s.max_memory;
    // If the available memory is reported as 0, the budget falls back to 4 GiB.
    if (budget == 0) budget = available_memory() > 0 ? available_memory() / 2 : std::size_t(4) << 30;
    const extraction work(s, budget);

    // Cleared before the handler is installed, so that an interrupt from an earlier run in this
    // process does not stop this one.
    interrupted = false;
    catch_interrupts(on_interrupt);

    // Results are taken in name order; a worker runs at most `window` images
    // ahead of the one awaited, so the results held stay few.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::size_t, image_result> results;
    std::size_t next_claim = 0, next_taken = 0;
    bool stop = false;
    // With 4 threads the window is 10: while image 0 is awaited, images 0 to 9 may be claimed and
    // image 10 has to wait.
    const std::size_t window = 2 * static_cast<std::size_t>(threads) + 2;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (;;) {
                std::size_t i;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stop || next_claim >= n || next_claim < next_taken + window; });
                    if (stop || next_claim >= n) return;
                    // Claimed under the lock, so no two workers get the same image. The extraction
                    // itself then runs without it.
                    i = next_claim++;
                }
                image_result r = work.process(inputs.jobs[i]);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    results.emplace(i, std::move(r));
                }
                // Workers and the collecting thread wait on the same condition variable;
                // notify_one could wake a worker and leave the collector asleep.
                changed.notify_all();
            }
        });

    extract_progress progress(n, sink.err(), terminal);
    std::string list_text;
    std::size_t written = 0;
    bool output_failed = false;
    while (next_taken < n && !interrupted) {
        image_result r;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The timeout lets the loop refresh the progress line and notice an interrupt even
            // while one slow image keeps it waiting.
            if (!changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return results.count(next_taken) > 0; })) {
                // Unlocked first so that terminal output does not hold up workers storing results.
                lock.unlock();
                progress.tick();
                continue;
            }
            r = std::move(results[next_taken]);
            results.erase(next_taken);
        }
        const image_job& job = inputs.jobs[next_taken];
        ++next_taken;
        changed.notify_all();
        // Called from this thread only and in job order, whatever order the workers finish in. A
        // writer that fails ends the run, while an image that fails is only reported.
        if (r.ok && writer && !writer->add_image(job.name, r.camera, r.features.keypoints, r.features.descriptors, error)) {
            progress.print(sink.err(), "[ERROR] " + error + "\n");
            output_failed = true;
            break;
        }
        if (!r.ok) {
            progress.print(sink.err(), "[ERROR] " + r.error + "\n");
        } else {
            ++written;
            // Only extracted images enter the list, in the order of the jobs.
            list_text += job.name + "\n";
        }
        // Failed images count as finished too, so the display can reach 100%.
        progress.image_finished(r.n_keypoints);
        progress.tick();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so a worker between testing its condition and falling asleep cannot
        // miss it.
        stop = true;
    }
    changed.notify_all();
    // Images already under way are completed first; stop only prevents new claims.
    for (std::thread& t : pool) t.join();
    progress.finish();
    // Tested after the join, so an interrupt that came while the last workers were ending counts
    // as well. The writer is left without its finish().
    if (interrupted) {
        sink.err() << "[ERROR] " << s.input << ": interrupted after " << next_taken << " of " << n
                   << " images; " << (writer ? "no database was written" : "the key files written are whole")
                   << std::endl;
        return extract_exit_interrupted;
    }
    // The reason was already printed in the loop.
    if (output_failed) return extract_exit_failure;

    std::ostringstream where;
    if (writer) {
        if (written == 0) {
            sink.err() << "[ERROR] " << s.colmap_database << ": not written: no image could be extracted" << std::endl;
            return extract_exit_failure;
        }
        if (!writer->finish(error)) {
            sink.err() << "[ERROR] " << error << std::endl;
            return extract_exit_failure;
        }
        where << "into " << s.colmap_database;
    } else if (inputs.from_folder) {
        std::string why;
        if (!write_file_atomically(inputs.list_path, list_text, why)) {
            sink.err() << "[ERROR] " << inputs.list_path << ": cannot be written (" << why << ")" << std::endl;
            return extract_exit_failure;
        }
        where << "key files beside the images, listed in " << inputs.list_path;
    } else {
        where << "key files beside the images of " << inputs.list_path;
    }
    // With 10 jobs, 8 of them written, and 1 refused input this is 10 - 8 + 1 = 3, and the exit
    // status is a failure.
    const std::size_t n_failed = n - written + inputs.refused.size();
    sink.out() << extract_tool_name << ": " << written << " image" << (written == 1 ? "" : "s") << ", "
               << progress.keypoints() << " keypoints (" << per_image(progress.keypoints(), written)
               << " per image), " << where.str();
    if (n_failed > 0) sink.out() << "; " << n_failed << " image" << (n_failed == 1 ? "" : "s") << " failed";
    sink.out() << std::endl;
    return n_failed > 0 ? extract_exit_failure : 0;
}
