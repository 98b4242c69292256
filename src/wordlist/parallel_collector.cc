/*
 * The calling thread makes candidates from the rows and appends each to the open batch of the part
 * its key hash falls in. A full batch goes into that part's queue, and the part's own thread adds
 * it to the table and hands the emptied batch back for reuse. finish() sends the partly filled
 * batches and waits until the threads are idle; the destructor queues them and joins the threads.
 */
#include "wordlist/parallel_collector.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace lumeth {
namespace {

// Candidates handed to a part's thread at once, and batches a part may
// have waiting: the caller stops making candidates beyond that, which
// bounds the memory in flight at some 1 MB per part.
constexpr size_t kBatchCandidates = 4096;
// A batch also goes out once its long keys reach this size, so that 4096 long keys cannot make it
// far larger than usual.
constexpr size_t kLongKeyBytes = size_t{1} << 16;
constexpr size_t kMaxWaiting = 8;

}  // namespace

struct ParallelCollector::Batch {
  std::vector<Candidate> candidates;
  std::string long_keys;  // the bytes of the long keys among them
};

// The mutex guards the members below it. One condition variable serves three waits, for work in
// run, for room in send and for idleness in finish, so each change is notified to all waiters.
struct ParallelCollector::Worker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Batch>> waiting;
  std::vector<std::unique_ptr<Batch>> spare;
  // Set from taking a batch until it is counted: an empty queue alone does not mean the work is
  // done.
  bool busy = false;
  bool stopping = false;
  std::exception_ptr failure;

  void run(CandidateTable* table, size_t part) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return stopping || !waiting.empty(); });
      // Stopping ends the thread only once the queue is empty, so batches queued before it are
      // still taken.
      if (waiting.empty()) return;
      std::unique_ptr<Batch> batch = std::move(waiting.front());
      waiting.pop_front();
      busy = true;
      // After a failure batches are still taken, but dropped, so that the waits in send and finish
      // end.
      const bool failed = failure != nullptr;
      lock.unlock();
      std::exception_ptr caught;
      if (!failed) {
        try {
          table->add_candidates(part, batch->candidates.data(), batch->candidates.size(),
                                batch->long_keys);
        } catch (...) {
          caught = std::current_exception();
        }
      }
      batch->candidates.clear();
      batch->long_keys.clear();
      lock.lock();
      if (caught != nullptr) failure = caught;
      spare.push_back(std::move(batch));
      busy = false;
      changed.notify_all();
    }
  }
};

ParallelCollector::ParallelCollector(WordList* words, size_t threads) : words_(words) {
  if (threads < 2) return;
  if (threads > CandidateTable::kMaxParts) threads = CandidateTable::kMaxParts;
  maker_ = std::make_unique<CandidateMaker>(words->max_length_, words->row_form_);
  words_->table_ = std::make_unique<CandidateTable>(threads);
  words_->threads_ = threads;
  for (size_t part = 0; part < threads; ++part) {
    workers_.push_back(std::make_unique<Worker>());
    open_.push_back(std::make_unique<Batch>());
    open_.back()->candidates.reserve(kBatchCandidates);
  }
  CandidateTable* table = words_->table_.get();
  for (size_t part = 0; part < threads; ++part) {
    Worker* worker = workers_[part].get();
    worker->thread = std::thread([worker, table, part] { worker->run(table, part); });
  }
}

ParallelCollector::~ParallelCollector() {
  for (size_t part = 0; part < workers_.size(); ++part) {
    Worker& worker = *workers_[part];
    if (!open_[part]->candidates.empty()) {
      std::lock_guard<std::mutex> lock(worker.mutex);
      // No wait for room here: the queue may go one past kMaxWaiting.
      worker.waiting.push_back(std::move(open_[part]));
    }
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.stopping = true;
    }
    worker.changed.notify_all();
  }
  for (auto& worker : workers_) worker->thread.join();
}

void ParallelCollector::add_rows(const std::vector<std::string_view>& rows) {
  collect(rows);
}

void ParallelCollector::add_rows(const StringList& rows) { collect(rows); }

template <typename Rows>
void ParallelCollector::collect(const Rows& rows) {
  if (workers_.empty()) {
    words_->add_rows(rows);
    return;
  }
  const CandidateTable& table = *words_->table_;
  maker_->make(rows, [&](const Candidate& c, std::string_view long_bytes) {
    const size_t part = table.part_of(c.hash);
    Batch& batch = *open_[part];
    if (long_bytes.empty()) {
      batch.candidates.push_back(c);
    } else {
      // The key is made with the offset its bytes will have in this batch, so the size is read
      // before the append: after 20 bytes of earlier keys, an 18-byte key gets offset 20 and fills
      // bytes 20 to 37.
      batch.candidates.push_back(
          Candidate{CandidateTable::make_key(long_bytes, batch.long_keys.size()), c.hash,
                    c.q});
      batch.long_keys.append(long_bytes);
    }
    if (batch.candidates.size() >= kBatchCandidates ||
        batch.long_keys.size() >= kLongKeyBytes) {
      send(part);
    }
  });
}

// Hands part `part`'s open batch to its thread and opens another, waiting
// while the thread has enough to do.
void ParallelCollector::send(size_t part) {
  Worker& worker = *workers_[part];
  std::unique_lock<std::mutex> lock(worker.mutex);
  worker.changed.wait(lock, [&worker] { return worker.waiting.size() < kMaxWaiting; });
  if (worker.failure != nullptr) {
    // rethrow_failure locks this same mutex, which a thread must not lock twice.
    lock.unlock();
    rethrow_failure();
  }
  worker.waiting.push_back(std::move(open_[part]));
  if (!worker.spare.empty()) {
    open_[part] = std::move(worker.spare.back());
    worker.spare.pop_back();
  } else {
    // A new batch is made only when no spare is left, so a part has at most ten: eight waiting,
    // one being counted and one open.
    open_[part] = std::make_unique<Batch>();
    open_[part]->candidates.reserve(kBatchCandidates);
  }
  lock.unlock();
  worker.changed.notify_all();
}

void ParallelCollector::finish() {
  for (size_t part = 0; part < workers_.size(); ++part) {
    if (!open_[part]->candidates.empty()) send(part);
  }
  for (auto& worker : workers_) {
    std::unique_lock<std::mutex> lock(worker->mutex);
    worker->changed.wait(lock, [&] { return worker->waiting.empty() && !worker->busy; });
  }
  rethrow_failure();
}

// The failure of the lowest failed part is thrown, and it stays set, so a later finish() throws
// again.
void ParallelCollector::rethrow_failure() {
  for (auto& worker : workers_) {
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(worker->mutex);
      failure = worker->failure;
    }
    if (failure != nullptr) std::rethrow_exception(failure);
  }
}

}  // namespace lumeth
