// The log of refused messages: the first few different refusals after a
// quiet interval in full, then one line of counts per interval while
// refusals go on, however many sources send them.
#pragma once

#include "platform/process.hpp"

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

constexpr int64_t REFUSAL_INTERVAL_MS = 60000;
// Different refusals logged in full until the refusals stop for an interval.
constexpr size_t REFUSAL_TOLD_MAX = 8;

// Sources are counted by a bit each of their hash (linear counting): 8 KiB
// tell apart some hundred thousand in an interval.
constexpr size_t REFUSAL_SOURCE_BITS = 65536;

struct refusal_tally {
    int64_t opened_ms = -1;  // start of the interval counted; -1: none
    std::vector<std::string> told;  // logged in full since the refusals began
    uint64_t told_now = 0;   // of them in this interval
    uint64_t refused = 0;    // in the interval, over the rate bound included
    uint64_t over_rate = 0;
    std::bitset<REFUSAL_SOURCE_BITS> sources;
    std::string last;  // the words of the last refusal logged or counted
};

// A refused message from `source` described by `words` at `now_ms`; the
// line to log at once ("" when it is only counted).
std::string refusal_note(refusal_tally& tally, const proc_address& source, const std::string& words, int64_t now_ms);
// A message not heard for its source's rate: counted, never a line at once.
void refusal_note_over_rate(refusal_tally& tally, const proc_address& source, int64_t now_ms);
// When the interval has run out, the line of its counts ("" when there is
// nothing the log has not told), and the next interval opened.
std::string refusal_summary(refusal_tally& tally, int64_t now_ms);
// How long until refusal_summary has a line to give (a large number: never).
int64_t refusal_next_ms(const refusal_tally& tally, int64_t now_ms);
