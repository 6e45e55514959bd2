// peak_of REPORT PROGRAM [ARG...]: runs the program and writes its peak
// resident memory in KiB to REPORT; exits as the program did (128 + the
// signal for a killed one). Linux counts into a started program's peak the
// address space it replaced at exec, so a program started straight from a
// large test process reports at least that process's own peak. Started from
// this small one instead, the figure is the program's own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_of REPORT PROGRAM [ARG...]\n");
        return 127;
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) return 127;
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    if (std::fclose(report) != 0) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
