// A thread that stays idle while it lives. A JVM process always has other
// threads, and glibc takes cheaper paths in a single-threaded one, so the
// instruction counts run with one of these alive.
#ifndef VORLAP_BENCH_IDLE_COMPANION_H
#define VORLAP_BENCH_IDLE_COMPANION_H

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorlap_bench {

class IdleCompanion {
public:
    IdleCompanion()
        : thread_([this] {
              std::unique_lock<std::mutex> hold(mutex_);
              wake_.wait(hold, [this] { return finished_; });
          }) {}
    ~IdleCompanion() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    IdleCompanion(const IdleCompanion&) = delete;
    IdleCompanion& operator=(const IdleCompanion&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace vorlap_bench

#endif
