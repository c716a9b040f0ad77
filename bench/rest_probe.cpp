// rest_probe - what a bare timed rest costs on this machine: one thread
// sleeps PERIOD_MS at a time for SECONDS and prints its own CPU time per
// wake-up (the kernel's timer, the switch in and out).  drive_bench.py runs
// it beside the recorder during its window, so that the recorder's threads
// whose work is a fixed-period rest can be set against the floor.
//
//   rest_probe SECONDS PERIOD_MS  ->  "wakes N cpu_ns NS"
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: rest_probe SECONDS PERIOD_MS\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    const long period_ms = atol(argv[2]);
    if (seconds <= 0 || period_ms <= 0 || period_ms > 10000) {
        fprintf(stderr, "rest_probe: SECONDS and PERIOD_MS (1..10000) must be positive\n");
        return 2;
    }
    const long n = (long)(seconds * 1000.0 / (double)period_ms);
    const timespec rest{period_ms / 1000, (period_ms % 1000) * 1000000L};
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (long i = 0; i < n; i++)
        nanosleep(&rest, nullptr);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const long long ns = (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    printf("wakes %ld cpu_ns %lld\n", n, ns);
    return 0;
}
