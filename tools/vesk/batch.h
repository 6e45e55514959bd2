// Running many images at once: a pool of worker threads takes the inputs in
// order, a progress bar on a terminal shows how far the batch is, and each
// image gets a one-line summary. The library keeps no state between calls,
// so the workers share nothing but the counters here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk_tool {

struct Reporting {
    bool progressBar = false;  // on a terminal, unless --quiet
    bool summaries = false;    // on a terminal or with --verbose, unless --quiet
    bool warnings = false;     // unless --quiet
};

// Reporting as the flags and the terminal ask for it.
Reporting reportingFor(bool quiet, bool verbose);

class Progress {
public:
    // totalUnits: steps of work in all (the bar's length); images: how many
    // images the batch has (counted in the bar's text).
    Progress(const Reporting& reporting, std::size_t totalUnits, std::size_t images, std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void advance();                               // one unit of work done
    // What image `index` is doing now ("photo.jpg: smooth"), shown while it
    // runs so a long stage of a large image is visibly under way; with
    // previousDone, also one unit of work done (the stage before), in the
    // same redraw.
    void stage(std::size_t index, const std::string& what, bool previousDone = false);
    void finishImage(std::size_t index, bool ok);  // one image done, well or not
    void skipImage(const std::string& line);       // one image left out, with why
    void summary(const std::string& line);         // printed above the bar
    void warning(const std::string& line);         // printed unless --quiet
    void error(const std::string& line);           // always printed
    // "5 written, 1 failed, 12.3 s" on a terminal or with --verbose.
    void closingLine();

private:
    void draw();  // with mutex_ held
    void clearLine();
    void print(const std::string& line);  // with mutex_ held
    void tick();  // keeps the clock moving between units
    Reporting reporting_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t images_;
    std::size_t written_ = 0, failed_ = 0, skipped_ = 0;
    std::map<std::size_t, std::string> running_;  // by image index
    std::string label_;
    double start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::thread ticker_;
};

// The memory the images of a batch may hold at once. A job takes its
// image's share once the header tells the size, and waits while the others
// hold too much; an image larger than the whole budget runs alone. So large
// images lower the number of jobs at work, whatever --jobs says.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : total_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }
        void release();

    private:
        friend class MemoryBudget;
        Share(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Blocks until bytes fit beside what the other jobs hold.
    Share take(std::uint64_t bytes);
    std::uint64_t total() const { return total_; }

private:
    std::uint64_t total_;
    std::uint64_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// Half of the machine's physical memory.
std::uint64_t defaultMemoryBudget();

// Freed memory up to the size of the library's largest tables stays in the
// process: later steps and the next image of a batch take it again already
// touched, and no heap is handed back to the system page by page between
// steps (milliseconds on a large image). Called once, before any thread.
void keepFreedMemory();

// Runs work(i) for i in [0, count) on up to jobs threads; returns how many
// calls reported failure (returned false).
std::size_t runInParallel(std::size_t count, int jobs, const std::function<bool(std::size_t)>& work);

// Seconds since an arbitrary start, steady.
double nowSeconds();

}  // namespace vesk_tool
