/*
 * Chooses image pairs by similarity: it wraps the store's descriptors as callbacks, obtains a
 * vocabulary tree, then has the images indexed and queried with it. An existing vocabulary file is
 * read and checked against the descriptors and the given options; otherwise a tree is trained and,
 * if a path is set, written there. Training and retrieval draw on one memory budget through the
 * same acquire and release callbacks. A failure at any step returns false at once.
 */
#include "collection/retrieval_pairs.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "collection/memory_budget.h"
#include "collection/progress_display.h"
#include "retrieval/image_retrieval.h"
#include "retrieval/vocabulary_file.h"

namespace {

const char* stage_label(retrieval_stage stage) {
    switch (stage) {
    case retrieval_stage::training: return "training the vocabulary";
    case retrieval_stage::indexing: return "indexing the images";
    case retrieval_stage::querying: return "querying the images";
    }
    return "";
}

// The collection's descriptors for retrieval, as floats.
retrieval_images collection_images(const image_store& store) {
    retrieval_images images;
    images.count = store.size();
    // The first image with keypoints sets the descriptor length for the whole collection;
    // retrieved_pairs gives up when it is 0.
    for (int i = 0; i < store.size(); ++i)
        if (store.keypoint_count(i) > 0) {
            images.length = store.descriptor_length(i);
            break;
        }
    // Both callbacks hold the store by reference, so it must outlive the returned object.
    images.keypoints = [&store](int i) { return store.keypoint_count(i); };
    images.descriptors = [&store](int i, std::vector<float>& values) {
        const std::size_t n = store.keypoint_count(i), length = store.descriptor_length(i);
        // Descriptors lie one after another: with length 128, value 3 of descriptor 2 is at 2 *
        // 128 + 3 = 259.
        values.resize(n * length);
        // Stored bytes are converted to floats directly; when the pointer is null, the values come
        // from the expanded feature set instead.
        if (const std::uint8_t* bytes = store.descriptor_bytes(i)) {
            std::copy(bytes, bytes + n * length, values.begin());
            return;
        }
        const feature_set feats = store.expand(i);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t d = 0; d < length; ++d) values[k * length + d] = static_cast<float>(feats[k].descr[d]);
    };
    return images;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

}  // namespace

bool retrieved_pairs(const match_settings& s, const image_store& store, int threads, std::size_t budget_bytes,
                     std::vector<image_pair>& pairs, std::string& error) {
    const retrieval_images images = collection_images(store);
    if (images.length == 0) {
        error = "--retrieve: the images have no keypoints to retrieve them by";
        return false;
    }
    retrieval_settings rs;
    rs.neighbours = s.retrieve;
    rs.score = s.retrieval_l1 ? bag_score::l1 : bag_score::cosine;
    rs.branching = s.vocabulary_branching;
    rs.depth = s.vocabulary_depth;
    rs.seed = s.seed;
    rs.threads = threads;

    shared_memory_budget budget(budget_for_pairs(budget_bytes));
    // The callbacks refer to budget, which therefore has to stay alive through both training and
    // retrieval.
    retrieval_memory memory;
    memory.acquire = [&budget](std::size_t bytes) { return budget.acquire(bytes); };
    memory.release = [&budget](std::size_t bytes) { budget.release(bytes); };
    // Wraps the reason when training or retrieval fails. Errors from the vocabulary file or its
    // checks go to the caller without this advice.
    auto budget_error = [&](const std::string& why) {
        return "--retrieve: " + why + " (" + format_memory_size(budget.total()) +
               " left of the run's memory budget): give a larger --max-memory";
    };

    vocabulary_tree tree;
    struct stat st;
    // Whatever already exists at the path is read, not overwritten. If stat fails, for whatever
    // reason, a tree is trained; with an empty path it is kept in memory only.
    const bool reuse = !s.vocabulary_path.empty() && ::stat(s.vocabulary_path.c_str(), &st) == 0;
    if (reuse) {
        if (!read_vocabulary_file(s.vocabulary_path, budget.total(), tree, error)) return false;
        if (tree.length != images.length) {
            error = s.vocabulary_path + ": a vocabulary of descriptors of " + std::to_string(tree.length) +
                    " values, but the key files hold " + std::to_string(images.length);
            return false;
        }
        // Only options the user gave are compared. A file with branching 10 is accepted when no
        // branching was asked for, even if the setting's own value differs, and the tree's values
        // then apply.
        if ((s.vocabulary_branching_given && tree.branching != s.vocabulary_branching) ||
            (s.vocabulary_depth_given && tree.depth != s.vocabulary_depth)) {
            error = s.vocabulary_path + ": a vocabulary of branching " + std::to_string(tree.branching) +
                    " and depth " + std::to_string(tree.depth) +
                    ", not the one the options ask for: remove the file to train another, or leave the options out";
            return false;
        }
        std::cerr << match_tool_name << ": vocabulary of " << tree.words() << " words read from "
                  << s.vocabulary_path << std::endl;
    } else {
        stage_progress shown(std::string(match_tool_name) + ": " + stage_label(retrieval_stage::training));
        const bool trained = train_on_collection(
            images, rs, memory, [&shown](retrieval_stage, std::size_t done, std::size_t total) { shown.update(done, total); },
            tree, error);
        // Finishing comes before the result is looked at, so the progress line is gone before a
        // message is printed on either path.
        const double took = shown.finish();
        if (!trained) {
            error = budget_error(error);
            return false;
        }
        std::ostringstream line;
        line << match_tool_name << ": vocabulary of " << tree.words() << " words (branching " << tree.branching
             << ", depth " << tree.depth << ") trained on " << tree.trained_on << " descriptors in "
             << seconds_text(took);
        if (!s.vocabulary_path.empty()) {
            // A tree that cannot be saved fails the whole call, even though it could still serve
            // this run.
            if (!write_vocabulary_file(s.vocabulary_path, tree, error)) return false;
            line << ", written to " << s.vocabulary_path;
        }
        std::cerr << line.str() << std::endl;
    }

    double times[3] = {0, 0, 0};
    std::unique_ptr<stage_progress> shown;
    retrieval_stage current = retrieval_stage::training;
    auto progress = [&](retrieval_stage stage, std::size_t done, std::size_t total) {
        // A change of stage closes the old display and keeps its time before the next one opens.
        // finish must come before reset, because reset destroys the old display only after the new
        // one has been constructed.
        if (!shown || stage != current) {
            if (shown) times[static_cast<int>(current)] = shown->finish();
            shown.reset(new stage_progress(std::string(match_tool_name) + ": " + stage_label(stage)));
            current = stage;
        }
        shown->update(done, total);
    };
    const bool found = retrieve_pairs(images, tree, rs, memory, progress, pairs, error);
    // No later stage follows to close the last display, so its time is taken here, also when the
    // retrieval failed.
    if (shown) times[static_cast<int>(current)] = shown->finish();
    if (!found) {
        error = budget_error(error);
        return false;
    }
    // times is indexed by the stage's enum value, so entries 1 and 2 must remain indexing and
    // querying.
    std::cerr << match_tool_name << ": retrieval of the " << s.retrieve << " most similar images of each: "
              << pairs.size() << " pairs; indexed in " << seconds_text(times[1]) << ", queried in "
              << seconds_text(times[2]) << std::endl;
    return true;
}
