// Worker pool and progress bar. The bar is redrawn in place with a carriage
// return and only ever on standard error, so standard output stays clean for
// palettes written to it.
#include "batch.h"

#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace vesk_tool {

// The steady clock doesn't follow changes to the system time, so the difference of two readings
// can't go negative.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Reporting reportingFor(bool quiet, bool verbose) {
    Reporting r;
    // quiet wins over verbose: all three flags keep their false defaults, and only
    // Progress::error, which tests no flag, still prints.
    if (quiet) return r;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    r.progressBar = terminal;
    r.summaries = terminal || verbose;
    r.warnings = true;
    return r;
}

// A total of 0 becomes 1 because draw() divides by it.
Progress::Progress(const Reporting& reporting, std::size_t totalUnits, std::size_t images,
                   std::string label)
    : reporting_(reporting), total_(totalUnits ? totalUnits : 1), images_(images), label_(std::move(label)),
      start_(nowSeconds()) {
    std::lock_guard<std::mutex> lock(mutex_);
    draw();
    if (reporting_.progressBar) {
        try {
            ticker_ = std::thread([this] { tick(); });
        } catch (const std::system_error&) {
            // No thread to spare: the bar is still redrawn at every stage.
        }
    }
}

Progress::~Progress() {
    {
        // stopping_ is set under the mutex so that tick() can't miss it between testing it and
        // going to sleep. The lock must be released before the join, since tick() needs it to
        // return from its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        clearLine();
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void Progress::tick() {
    // The wait gives up the mutex while it sleeps and holds it again for draw(). A timeout with
    // stopping_ still false redraws the bar; a true stopping_ ends the thread.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) draw();
}

void Progress::clearLine() {
    // drawn_ stays false when the bar is off, so no escape codes reach a redirected standard
    // error. Callers hold mutex_.
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

void Progress::draw() {
    if (!reporting_.progressBar || stopping_) return;
    winsize size{};
    int columns = 80;
    // Asked at every redraw, so a resized terminal is followed.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    char counts[64];
    std::snprintf(counts, sizeof counts, " %zu/%zu images", written_ + failed_ + skipped_, images_);
    char clock[32];
    std::snprintf(clock, sizeof clock, "  %.1f s", nowSeconds() - start_);
    // A bar of fixed width, so it does not jump as the detail changes;
    // then the image that has run longest and what it is doing.
    const int fixed = static_cast<int>(label_.size() + std::char_traits<char>::length(" []") +
                                       std::char_traits<char>::length(counts) +
                                       std::char_traits<char>::length(clock));
    // 32 columns are kept for the detail. With 80 columns and a fixed part of 26, the bar gets 80
    // - 26 - 32 = 22; with 100 it would get 42 and is capped at 30. Below 5 the brackets stay
    // empty.
    const int barWidth = std::min(30, columns - fixed - 32);
    std::string line = "\r" + label_ + " [";
    if (barWidth >= 5) {
        // done_ never passes total_, so filled is at most barWidth and the subtraction below can't
        // wrap. 5 of 12 units on a width of 22 give 110 / 12 = 9 hashes and 13 dots.
        const std::size_t filled = done_ * static_cast<std::size_t>(barWidth) / total_;
        line.append(filled, '#');
        line.append(static_cast<std::size_t>(barWidth) - filled, '.');
    }
    line += "]";
    line += counts;
    line += clock;
    if (!running_.empty()) {
        std::string doing = "  " + running_.begin()->second;
        if (running_.size() > 1) doing += " (+" + std::to_string(running_.size() - 1) + " more)";
        // The last column stays free so that the cursor doesn't wrap to a new line, which "\r"
        // couldn't undo.
        const int room = columns - 1 - static_cast<int>(line.size() - 1);  // less the "\r"
        if (room > 0) line += doing.substr(0, static_cast<std::size_t>(room));
    }
    // Erases what a longer previous line left behind.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::advance() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_ < total_) ++done_;
    draw();
}

void Progress::stage(std::size_t index, const std::string& what, bool previousDone) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (previousDone && done_ < total_) ++done_;
    running_[index] = what;
    draw();
}

void Progress::finishImage(std::size_t index, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Units of work are not counted here; they come from advance() and stage().
    running_.erase(index);
    ++(ok ? written_ : failed_);
    draw();
}

void Progress::print(const std::string& line) {
    // The bar is wiped, the line takes its place and the bar reappears below. The mutex isn't
    // recursive, so this must not lock it again.
    clearLine();
    std::fprintf(stderr, "%s\n", line.c_str());
    draw();
}

void Progress::skipImage(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the line itself is not shown, so the bar's image count still reaches its
    // total.
    ++skipped_;
    if (reporting_.summaries) print(line);
    else draw();
}

void Progress::summary(const std::string& line) {
    if (!reporting_.summaries) return;
    std::lock_guard<std::mutex> lock(mutex_);
    print(line);
}

void Progress::warning(const std::string& line) {
    if (!reporting_.warnings) return;
    std::lock_guard<std::mutex> lock(mutex_);
    print(line);
}

void Progress::error(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    print(line);
}

void Progress::closingLine() {
    if (!reporting_.summaries) return;
    std::lock_guard<std::mutex> lock(mutex_);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%.2f s", nowSeconds() - start_);
    std::string line = label_ + ": " + std::to_string(written_) + " written, " + std::to_string(failed_) +
                       " failed, " + std::to_string(skipped_) + " skipped, ";
    line += clock;
    stopping_ = true;  // the bar is not drawn again
    clearLine();
    std::fprintf(stderr, "%s\n", line.c_str());
}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept {
    // Without this test, a self-move would release the share and lose it.
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void MemoryBudget::Share::release() {
    // A null budget_ means nothing is held, so releasing twice, or destroying a moved-from share,
    // gives nothing back a second time.
    if (!budget_) return;
    {
        std::lock_guard<std::mutex> lock(budget_->mutex_);
        budget_->held_ -= bytes_;
    }
    // All waiters are woken because they want different amounts: the one picked by a single
    // wake-up might still not fit.
    budget_->freed_.notify_all();
    budget_ = nullptr;
}

MemoryBudget::Share MemoryBudget::take(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a total of 8 and 5 held, a request for 3 passes and one for 4 waits; one for 20 passes
    // only when held_ is 0. A job should not take a second share while holding one, as it could
    // wait for itself.
    freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= total_; });
    held_ += bytes;
    return Share(this, bytes);
}

std::uint64_t defaultMemoryBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::uint64_t{4} << 30;
    // Widened before multiplying, so the product doesn't overflow where long has 32 bits.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

void keepFreedMemory() {
#if defined(__GLIBC__)
    // A fixed threshold also stops the allocator's own moves of it; blocks
    // larger (an image's words) are still mapped and unmapped on their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

std::size_t runInParallel(std::size_t count, int jobs, const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    auto worker = [&] {
        // The atomic increment hands each index to exactly one worker. work must not throw: an
        // exception leaving a pool thread ends the process.
        for (std::size_t i = next++; i < count; i = next++)
            if (!work(i)) ++failures;
    };
    const std::size_t threads = std::min<std::size_t>(count, jobs > 0 ? jobs : 1);
    std::vector<std::thread> pool;
    try {
        // Starts at 1 because the calling thread is a worker too: 5 items with 8 jobs start 4
        // threads. A count of 0 starts none, and the call below returns at once.
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // No more threads to be had (a process limit): the batch runs on
        // those that started, this one at least.
    }
    worker();
    // The workers refer to this function's locals, so all must end before it returns, and failures
    // is final only then.
    for (auto& thread : pool) thread.join();
    return failures;
}

}  // namespace vesk_tool
