#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "db/vector_cache.h"
#include "db/vector_kernels.h"

namespace morvex {

namespace {

// Worker threads for the scan, started on first use and kept for the
// life of the process: starting a thread per part on every query cost a
// noticeable share of a 4 ms scan. Idle workers wait on a condition
// variable; they never spin.
class ScanPool {
 public:
  static ScanPool& instance() {
    static ScanPool* pool = new ScanPool;  // never destroyed: workers may outlive static destruction
    return *pool;
  }

  // Runs job(0) .. job(parts - 1), this thread taking part, and returns
  // when all are done; false, running nothing, when another scan has the
  // pool.
  void start(size_t workers) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_workers(workers);
  }

  bool run(size_t parts, const std::function<void(size_t)>& job) {
    std::unique_lock<std::mutex> busy(run_mutex_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_workers(parts - 1);
      job_ = &job;
      next_ = 0;
      parts_ = parts;
      remaining_ = parts;
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    take_parts(lock);
    done_.wait(lock, [&] { return remaining_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  // Caller holds mutex_.
  void start_workers(size_t wanted) {
    while (workers_ < wanted) {
      try {
        // The generation as it is before this run's job is posted, so the
        // new worker takes part in that job rather than waiting for the next.
        std::thread([this, seen = generation_] { work(seen); }).detach();
      } catch (const std::system_error&) {
        return;  // fewer workers: the caller takes more parts
      }
      ++workers_;
    }
  }
  // Takes parts until none is left; `lock` holds mutex_.
  void take_parts(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_ < parts_) {
      const size_t part = next_++;
      const auto* job = job_;
      lock.unlock();
      (*job)(part);
      lock.lock();
      if (--remaining_ == 0) done_.notify_all();
    }
  }
  void work(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      take_parts(lock);
    }
  }

  std::mutex run_mutex_;  // one scan at a time
  std::mutex mutex_;      // guards everything below
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t next_ = 0, parts_ = 0, remaining_ = 0, workers_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

namespace vector_kernels {

void run_parts(size_t parts, const std::function<void(size_t)>& job) {
  if (parts < 2) {
    job(0);
    return;
  }
  if (run_on_scan_workers(parts, job)) return;
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  try {
    for (size_t p = 1; p < parts; ++p) workers.emplace_back(job, p);
  } catch (const std::system_error&) {
    // No thread to be had: the others and this one share the work.
  }
  const size_t started = workers.size();
  job(0);
  for (auto& w : workers) w.join();
  for (size_t p = started + 1; p < parts; ++p) job(p);
}

}  // namespace vector_kernels

void touch_pages_in_parallel(void* p, size_t bytes) {
  constexpr size_t kPage = 4096;
  // Runs of whole huge pages, so no two threads fault the same one.
  constexpr size_t kRun = BulkAllocator<float>::kHuge;
  auto* base = static_cast<volatile char*>(p);
  const size_t runs = (bytes + kRun - 1) / kRun;
  std::atomic<size_t> next{0};
  auto touch = [&](size_t) {
    for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      const size_t end = std::min(bytes, (r + 1) * kRun);
      for (size_t at = r * kRun; at < end; at += kPage) base[at] = 0;
    }
  };
  const size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, runs);
  if (parts < 2 || !run_on_scan_workers(parts, touch)) touch(0);
}

bool run_on_scan_workers(size_t parts, const std::function<void(size_t)>& job) {
  return ScanPool::instance().run(parts, job);
}

void start_vector_scan_workers() {
  ScanPool::instance().start(std::max(1u, std::thread::hardware_concurrency()) - 1);
}

unsigned vector_scan_threads(size_t rows) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<size_t>(rows / kMinRowsPerScanThread, 1, cores));
}

}  // namespace morvex
