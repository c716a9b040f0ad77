#include "faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "scenario.h"
#include "sim.h"

namespace board::sim {

namespace {

std::mutex g_mu;
// (scenario, line) -> matching calls so far (skipped and failed)
std::map<std::pair<const Scenario *, int>, long> *g_used = new std::map<std::pair<const Scenario *, int>, long>;

int errno_by_name(const std::string &name)
{
    static const std::pair<const char *, int> names[] = {
        {"EIO", EIO},       {"EINVAL", EINVAL}, {"ENODEV", ENODEV}, {"ENOENT", ENOENT}, {"EBUSY", EBUSY},
        {"ENOMEM", ENOMEM}, {"EFAULT", EFAULT}, {"EAGAIN", EAGAIN}, {"ENXIO", ENXIO},   {"ENOTTY", ENOTTY},
        {"EPERM", EPERM},   {"EACCES", EACCES}, {"ETIMEDOUT", ETIMEDOUT},
    };
    for (auto &n : names)
        if (name == n.first)
            return n.second;
    // A name not in the table fails with EIO as well.
    return EIO;
}

bool request_matches(const std::string &word, unsigned long request, const std::string &name)
{
    if (word == name)
        return true;
    char *end = nullptr;
    unsigned long n = strtoul(word.c_str(), &end, 0);
    // The whole word must be a number. Opens are excluded because they arrive as request 0 and
    // would otherwise match a word "0".
    return end && end != word.c_str() && *end == '\0' && n == request && name != "open";
}

int lookup(const std::string &node, unsigned long request, const std::string &name, bool count = true)
{
    const Scenario &sc = scenario();
    if (sc.events().empty())
        return 0;
    double t = now_s();
    std::lock_guard<std::mutex> g(g_mu);
    for (const ScenarioEvent &e : sc.events()) {
        if (e.time > t)
            break;
        if (e.name != "fail" || e.words.size() < 2 || e.words[0] != node)
            continue;
        if (!request_matches(e.words[1], request, name))
            continue;
        long times = (long)e.num("times", 1);
        long skip = std::max(0L, (long)e.num("skip", 0));
        long &used = (*g_used)[{&sc, e.line}];
        if (times > 0 && used >= skip + times)
            continue;
        if (!count)
            return used < skip ? 0 : errno_by_name(e.arg("errno", "EIO"));
        if (used++ < skip)
            return 0;   // this call still succeeds
        return errno_by_name(e.arg("errno", "EIO"));
    }
    return 0;
}

}  // namespace

int injected_fault(const std::string &node, unsigned long request, const std::string &request_name)
{
    return lookup(node, request, request_name.empty() ? std::to_string(request) : request_name);
}

int injected_open_fault(const std::string &node) { return lookup(node, 0, "open"); }

int pending_fault(const std::string &node, unsigned long request, const std::string &request_name)
{
    return lookup(node, request, request_name.empty() ? std::to_string(request) : request_name, false);
}

}  // namespace board::sim
