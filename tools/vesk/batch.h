// Running many images at once: a pool of worker threads takes the inputs in
// order, a progress bar on a terminal shows how far the batch is, and each
// image gets a one-line summary. The library keeps no state between calls,
// so the workers share nothing but the counters here.
#pragma once

#include <condition_variable>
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

// Runs work(i) for i in [0, count) on up to jobs threads; returns how many
// calls reported failure (returned false).
std::size_t runInParallel(std::size_t count, int jobs, const std::function<bool(std::size_t)>& work);

// Seconds since an arbitrary start, steady.
double nowSeconds();

}  // namespace vesk_tool
