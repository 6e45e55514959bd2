// Worker pool and progress bar. The bar is redrawn in place with a carriage
// return and only ever on standard error, so standard output stays clean for
// palettes written to it.
#include "batch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <cstdio>
#include <thread>

namespace vesk_tool {

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Reporting reportingFor(bool quiet, bool verbose) {
    Reporting r;
    if (quiet) return r;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    r.progressBar = terminal;
    r.summaries = terminal || verbose;
    return r;
}

Progress::Progress(const Reporting& reporting, std::size_t totalUnits, std::size_t images,
                   std::string label)
    : reporting_(reporting), total_(totalUnits ? totalUnits : 1), images_(images), label_(std::move(label)),
      start_(nowSeconds()) {
    std::lock_guard<std::mutex> lock(mutex_);
    draw();
}

Progress::~Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
}

void Progress::clearLine() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

void Progress::draw() {
    if (!reporting_.progressBar) return;
    winsize size{};
    int columns = 80;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    char tail[64];
    std::snprintf(tail, sizeof tail, " %zu/%zu images  %.1f s", imagesDone_, images_,
                  nowSeconds() - start_);
    int barWidth = columns - static_cast<int>(label_.size()) - static_cast<int>(sizeof(" []") - 1) -
                   static_cast<int>(std::char_traits<char>::length(tail)) - 1;
    if (barWidth > 50) barWidth = 50;
    std::string line = "\r" + label_ + " [";
    if (barWidth >= 5) {
        const std::size_t filled = done_ * static_cast<std::size_t>(barWidth) / total_;
        line.append(filled, '#');
        line.append(static_cast<std::size_t>(barWidth) - filled, '.');
    }
    line += "]";
    line += tail;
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

void Progress::finishImage() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++imagesDone_;
    draw();
}

void Progress::summary(const std::string& line) {
    if (!reporting_.summaries) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
    std::fprintf(stderr, "%s\n", line.c_str());
    draw();
}

void Progress::error(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
    std::fprintf(stderr, "%s\n", line.c_str());
    draw();
}

std::size_t runInParallel(std::size_t count, int jobs, const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            if (!work(i)) ++failures;
    };
    const std::size_t threads = std::min<std::size_t>(count, jobs > 0 ? jobs : 1);
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // No more threads to be had (a process limit): the batch runs on
        // those that started, this one at least.
    }
    worker();
    for (auto& thread : pool) thread.join();
    return failures;
}

}  // namespace vesk_tool
