// Running many images at once: a pool of worker threads takes the inputs in
// order, a progress bar on a terminal shows how far the batch is, and each
// image gets a one-line summary. The library keeps no state between calls,
// so the workers share nothing but the counters here.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk_tool {

struct Reporting {
    bool progressBar = false;  // on a terminal, unless --quiet
    bool summaries = false;    // on a terminal or with --verbose, unless --quiet
};

// Reporting as the flags and the terminal ask for it.
Reporting reportingFor(bool quiet, bool verbose);

class Progress {
public:
    // totalUnits: steps of work in all (the bar's length); images: how many
    // images the batch has (counted in the bar's text).
    Progress(const Reporting& reporting, std::size_t totalUnits, std::size_t images, std::string label);
    ~Progress();
    void advance();                        // one unit of work done
    void finishImage();                    // one image done, well or not
    void summary(const std::string& line); // printed above the bar
    void error(const std::string& line);   // always printed

private:
    void draw();  // with mutex_ held
    void clearLine();
    Reporting reporting_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t images_;
    std::size_t imagesDone_ = 0;
    std::string label_;
    double start_;
    std::mutex mutex_;
    bool drawn_ = false;
};

// Runs work(i) for i in [0, count) on up to jobs threads; returns how many
// calls reported failure (returned false).
std::size_t runInParallel(std::size_t count, int jobs, const std::function<bool(std::size_t)>& work);

// Seconds since an arbitrary start, steady.
double nowSeconds();

}  // namespace vesk_tool
