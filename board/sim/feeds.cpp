/*
 * Keeps two process-wide tables: camera feeds in four atomic slots, and the latest sensor record
 * for each device and kind under a mutex. Feeds are not owned here, so the publisher must keep one
 * alive while others may use it.
 */
#include "feeds.h"

#include <atomic>
#include <map>
#include <mutex>

namespace board::sim {

namespace {
std::atomic<CameraFeed *> g_feeds[4];
std::mutex g_rec_mu;
std::map<std::pair<int, std::string>, std::vector<uint8_t>> *g_records =
    new std::map<std::pair<int, std::string>, std::vector<uint8_t>>;
}  // namespace

void publish_camera_feed(int d, CameraFeed *feed)
{
    if (d >= 0 && d < 4)
        g_feeds[d].store(feed);
}

CameraFeed *camera_feed(int d) { return d >= 0 && d < 4 ? g_feeds[d].load() : nullptr; }

void set_sensor_record(int d, const std::string &kind, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::lock_guard<std::mutex> g(g_rec_mu);
    (*g_records)[{d, kind}] = std::vector<uint8_t>(p, p + n);
}

std::vector<uint8_t> sensor_record(int d, const std::string &kind)
{
    std::lock_guard<std::mutex> g(g_rec_mu);
    auto it = g_records->find({d, kind});
    // Returns a copy, which stays valid when the record is replaced.
    return it == g_records->end() ? std::vector<uint8_t>() : it->second;
}

}  // namespace board::sim
