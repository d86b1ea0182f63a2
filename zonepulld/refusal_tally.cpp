// Counts of refused messages per interval.
#include "refusal_tally.hpp"

#include "source_limit.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Decides which refused messages are logged in words and which are only counted, in intervals that
// open at the first refusal. The two note functions add to the interval; refusal_summary, once it
// has run out, gives the counts and opens the next, or ends the tally when the log has been told
// everything. The list of told words outlives an interval and is cleared only at that end, so a
// lasting flood is not logged in full anew each time.
void open_interval(refusal_tally& tally, int64_t now_ms)
{
    tally.opened_ms = now_ms;
    tally.told_now = 0;
    tally.refused = 0;
    tally.over_rate = 0;
    tally.sources.reset();
}

void count(refusal_tally& tally, const proc_address& source)
{
    ++tally.refused;
    tally.sources.set(source_hash(source_key_of(source, 128), 0) % REFUSAL_SOURCE_BITS);
}

// The number of sources the bits set stand for; exact in practice while
// few bits are set, an estimate beyond.
uint64_t sources_seen(const refusal_tally& tally)
{
    const double m = double(REFUSAL_SOURCE_BITS);
    const double empty = double(REFUSAL_SOURCE_BITS - tally.sources.count());
    // With 1000 of the 65536 bits set this gives about 1008, allowing for sources that share a
    // bit. With all bits set, the floor of 1.0 avoids the logarithm of zero.
    return uint64_t(std::llround(-m * std::log(std::max(empty, 1.0) / m)));
}

std::string counts_line(const refusal_tally& tally, int64_t now_ms)
{
    const uint64_t sources = sources_seen(tally);
    std::string line = "refused " + std::to_string(tally.refused) + " message(s) from " +
                       (sources > 100 ? "about " : "") + std::to_string(sources) + " source(s) in the last " +
                       std::to_string((now_ms - tally.opened_ms + 500) / 1000) + " s";
    if (tally.over_rate > 0)
        line += ", " + std::to_string(tally.over_rate) + " of them over the rate bound";
    if (!tally.last.empty())
        line += "; the last: " + tally.last;
    return line;
}

}  // namespace

std::string refusal_note(refusal_tally& tally, const proc_address& source, const std::string& words, int64_t now_ms)
{
    if (tally.opened_ms < 0)
        open_interval(tally, now_ms);
    count(tally, source);
    tally.last = words;
    if (tally.told.size() >= REFUSAL_TOLD_MAX || std::find(tally.told.begin(), tally.told.end(), words) != tally.told.end())
        return "";
    tally.told.push_back(words);
    ++tally.told_now;
    return words;
}

void refusal_note_over_rate(refusal_tally& tally, const proc_address& source, int64_t now_ms)
{
    if (tally.opened_ms < 0)
        open_interval(tally, now_ms);
    count(tally, source);
    ++tally.over_rate;
}

std::string refusal_summary(refusal_tally& tally, int64_t now_ms)
{
    if (refusal_next_ms(tally, now_ms) > 0)
        return "";
    // Also true when both are 0, after an interval without refusals.
    if (tally.refused == tally.told_now) {
        tally.opened_ms = -1;
        tally.told.clear();
        tally.last.clear();
        return "";
    }
    const std::string line = counts_line(tally, now_ms);
    open_interval(tally, now_ms);
    return line;
}

int64_t refusal_next_ms(const refusal_tally& tally, int64_t now_ms)
{
    if (tally.opened_ms < 0)
        return INT64_MAX / 2;
    return std::max<int64_t>(tally.opened_ms + REFUSAL_INTERVAL_MS - now_ms, 0);
}
