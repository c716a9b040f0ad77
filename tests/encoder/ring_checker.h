// ring_checker.h - an independent reader of a frame ring for the tests.
//
// It reads the ring by byte offsets (frame area of `size` bytes, then the
// six control words, then 10000 table entries of five words) and checks
// what every reader relies on: the entries between `vaild_end` and `push_id`
// lie inside the frame area, start below the threshold, never overlap, and
// keep their bytes until they leave that span.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ringcheck {

constexpr uint32_t kTable = 10000;

struct Unit {
    uint32_t vop_type, gop_cnt, loop_cnt, data_offset, data_size;
};

struct View {
    const uint8_t *base = nullptr;
    uint32_t size = 0;    // frame area bytes
    uint32_t start = 0;   // first data offset

    uint32_t word(uint32_t off) const
    {
        uint32_t v;
        memcpy(&v, base + off, 4);
        return v;
    }
    uint32_t wr() const { return word(size + 0); }
    uint32_t push() const { return word(size + 4); }
    uint32_t vend() const { return word(size + 12); }
    uint32_t threshold() const { return word(size + 16); }
    uint32_t lap() const { return word(size + 20); }
    Unit unit(uint32_t i) const
    {
        Unit u;
        memcpy(&u, base + size + 24 + 20 * i, sizeof u);
        return u;
    }
    // Entries in the valid span, vend up to push: a full table when push has
    // caught up with an oldest entry of the other lap.
    uint32_t span() const
    {
        uint32_t p = push(), v = vend();
        uint32_t n = (p + kTable - v) % kTable;
        Unit u = unit(v);
        if (n == 0 && u.loop_cnt != 0 && u.loop_cnt != lap())
            n = kTable;
        return n;
    }
    // The valid indices, oldest first.
    std::vector<uint32_t> valid() const
    {
        std::vector<uint32_t> out;
        uint32_t n = span(), v = vend();
        for (uint32_t k = 0; k < n; k++)
            out.push_back((v + k) % kTable);
        return out;
    }
};

// A static check of the valid span; returns "" or the first fault found.
inline std::string check_span(const View &r, uint32_t max_entry)
{
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> by_offset;   // offset -> (end, index)
    char buf[256];
    for (uint32_t i : r.valid()) {
        Unit u = r.unit(i);
        if (u.loop_cnt == 0 || u.data_size == 0 || u.data_size > max_entry) {
            snprintf(buf, sizeof buf, "entry %u: loop %u size %u", i, u.loop_cnt, u.data_size);
            return buf;
        }
        if (u.data_offset < r.start || u.data_offset >= r.threshold() ||
            (uint64_t)u.data_offset + u.data_size > r.size) {
            snprintf(buf, sizeof buf, "entry %u: offset %u size %u outside the area", i, u.data_offset, u.data_size);
            return buf;
        }
        by_offset[u.data_offset] = {u.data_offset + u.data_size, i};
    }
    uint32_t prev_end = 0, prev_i = 0;
    bool first = true;
    for (auto &[off, e] : by_offset) {
        if (!first && off < prev_end) {
            snprintf(buf, sizeof buf, "entries %u and %u overlap at %u", prev_i, e.second, off);
            return buf;
        }
        first = false;
        prev_end = e.first;
        prev_i = e.second;
    }
    return "";
}

// Follows a ring pushed by one thread in the test, after every push.
class Follower {
public:
    Follower(View r, uint32_t max_entry) : r_(r), max_(max_entry) {}

    // The entry just pushed carried `seq` and was written at offset/size;
    // returns "" or a fault.
    std::string after_push(uint32_t seq, uint32_t offset, uint32_t size)
    {
        char buf[256];
        uint32_t idx = (r_.push() + kTable - 1) % kTable;
        Unit u = r_.unit(idx);
        if (u.data_offset != offset || u.data_size != size) {
            snprintf(buf, sizeof buf, "push %u: table says %u/%u, written at %u/%u", seq, u.data_offset, u.data_size,
                     offset, size);
            return buf;
        }
        if (idx != expect_push_) {
            snprintf(buf, sizeof buf, "push %u: index %u, expected %u", seq, idx, expect_push_);
            return buf;
        }
        expect_push_ = (idx + 1) % kTable;
        // Entries that left the span: from the old oldest up to the new one.
        uint32_t v = r_.vend();
        for (uint32_t i = vend_; i != v; i = (i + 1) % kTable)
            forget(i);
        vend_ = v;
        forget(idx);   // the slot's old occupant, dropped or not
        // The new entry must not overlap any entry still valid.
        auto it = by_offset_.lower_bound(offset);
        if (it != by_offset_.end() && it->first < offset + size)
            return overlap(seq, offset, size, it->second);
        if (it != by_offset_.begin()) {
            --it;
            const E &e = live_[it->second];
            if (e.offset + e.size > offset)
                return overlap(seq, offset, size, it->second);
        }
        live_[idx] = {seq, offset, size, true};
        by_offset_[offset] = idx;
        count_++;
        bytes_ += size;
        pushes_++;
        uint32_t span = r_.span();
        if (count_ != span) {
            snprintf(buf, sizeof buf, "push %u: %zu entries followed, span says %u", seq, count_, span);
            return buf;
        }
        // No needless drops: the span keeps everything pushed, a table
        // less two entries, or the frame area less two of the largest entries.
        uint64_t area = r_.threshold() - r_.start;
        if (count_ != pushes_ && count_ < kTable - 2 && bytes_ + 2ull * max_ < area) {
            snprintf(buf, sizeof buf, "push %u: only %zu entries / %llu bytes still valid", seq, count_,
                     (unsigned long long)bytes_);
            return buf;
        }
        return "";
    }

    // Every valid entry still holds the bytes it was written with.
    template <class Pattern>
    std::string check_contents(Pattern pattern) const
    {
        std::vector<uint8_t> want;
        for (uint32_t i = 0; i < kTable; i++) {
            const E &e = live_[i];
            if (!e.live)
                continue;
            want.resize(e.size);
            pattern(e.seq, want.data(), e.size);
            if (memcmp(r_.base + e.offset, want.data(), e.size) != 0)
                return "entry " + std::to_string(i) + " (push " + std::to_string(e.seq) + ") was overwritten";
        }
        return "";
    }

    size_t live() const { return count_; }
    uint64_t live_bytes() const { return bytes_; }

private:
    struct E {
        uint32_t seq = 0, offset = 0, size = 0;
        bool live = false;
    };
    void forget(uint32_t i)
    {
        E &e = live_[i];
        if (!e.live)
            return;
        auto it = by_offset_.find(e.offset);
        if (it != by_offset_.end() && it->second == i)
            by_offset_.erase(it);
        e.live = false;
        count_--;
        bytes_ -= e.size;
    }
    std::string overlap(uint32_t seq, uint32_t offset, uint32_t size, uint32_t other)
    {
        char buf[256];
        const E &e = live_[other];
        snprintf(buf, sizeof buf, "push %u at %u+%u overwrites valid entry %u (%u+%u)", seq, offset, size, other,
                 e.offset, e.size);
        return buf;
    }
    View r_;
    uint32_t max_;
    uint32_t expect_push_ = 0, vend_ = 0;
    std::vector<E> live_ = std::vector<E>(kTable);
    std::map<uint32_t, uint32_t> by_offset_;   // offset -> index of the valid entries
    size_t count_ = 0, pushes_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace ringcheck
