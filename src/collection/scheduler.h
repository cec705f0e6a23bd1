// Runs jobs 0 ... n-1 on worker threads and hands their results to the
// calling thread: each one as soon as it is done (in any order), and again in
// job order. Workers run ahead of the oldest undelivered job by at most a
// window of jobs, so that the results waiting for delivery stay few however
// many jobs there are.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

template <typename Result>
struct ordered_jobs {
    std::size_t count = 0;
    int threads = 1;
    std::size_t window = 64;  // jobs started beyond the next one to deliver

    // On a worker thread; must not touch what another job touches.
    std::function<Result(std::size_t)> work;
    // On the calling thread, in the order jobs finish (optional).
    std::function<void(std::size_t, const Result&)> finished;
    // On the calling thread, after each batch of finished calls (optional).
    std::function<void()> batch_done;
    // On the calling thread, in job order.
    std::function<void(std::size_t, Result&)> deliver;
    // On the calling thread, at least every tick_interval while jobs run (optional).
    std::function<void()> tick;
    std::chrono::milliseconds tick_interval{200};
    // Polled on the calling thread: true stops starting new jobs (optional).
    std::function<bool()> stop_requested;
};

// Returns true when every job was delivered, false when stopped early (the
// jobs already started still finish and go to `finished`; the rest never
// start). An exception from a job or a callback stops the run and is rethrown
// here once every worker has ended.
template <typename Result>
bool run_ordered_jobs(const ordered_jobs<Result>& jobs) {
    std::mutex mutex;
    std::condition_variable job_done;  // a worker finished a job
    std::condition_variable room;      // delivery moved on, or the run stops
    std::size_t next_job = 0;          // next job to start
    std::size_t next_delivery = 0;     // next job to deliver
    std::size_t in_flight = 0;         // started, not yet in `done`
    std::map<std::size_t, Result> done;
    bool stopping = false;
    std::exception_ptr failure;

    auto worker = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            room.wait(lock, [&] {
                return stopping || next_job >= jobs.count || next_job < next_delivery + jobs.window;
            });
            if (stopping || next_job >= jobs.count) return;
            const std::size_t job = next_job++;
            ++in_flight;
            lock.unlock();
            try {
                Result r = jobs.work(job);
                lock.lock();
                done.emplace(job, std::move(r));
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                stopping = true;
                room.notify_all();
            }
            --in_flight;
            job_done.notify_one();
        }
    };

    std::vector<std::thread> workers;
    const std::size_t n_threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, jobs.threads)), jobs.count);
    for (std::size_t t = 0; t < n_threads; ++t) workers.emplace_back(worker);

    std::map<std::size_t, Result> waiting;  // finished, waiting for their turn
    bool stopped = false;
    try {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (failure || next_delivery >= jobs.count) break;
            if (stopping && in_flight == 0 && done.empty()) break;
            job_done.wait_for(lock, jobs.tick_interval, [&] {
                return !done.empty() || failure != nullptr || (stopping && in_flight == 0);
            });
            if (failure) break;
            std::map<std::size_t, Result> batch;
            batch.swap(done);
            lock.unlock();

            if (jobs.finished)
                for (auto& entry : batch) jobs.finished(entry.first, entry.second);
            if (!batch.empty() && jobs.batch_done) jobs.batch_done();
            waiting.insert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
            std::size_t delivered = 0;
            for (auto it = waiting.begin(); it != waiting.end() && it->first == next_delivery + delivered;
                 it = waiting.erase(it), ++delivered)
                jobs.deliver(it->first, it->second);
            if (jobs.tick) jobs.tick();
            const bool stop_now = !stopped && jobs.stop_requested && jobs.stop_requested();

            lock.lock();
            next_delivery += delivered;
            if (stop_now) stopped = stopping = true;
            if (delivered || stop_now) room.notify_all();
        }
        stopping = true;
        room.notify_all();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        stopping = true;
        room.notify_all();
    }
    for (std::thread& t : workers) t.join();
    if (failure) std::rethrow_exception(failure);
    return !stopped;
}
