// What zonepulld tells: the lines of `zonepulld status` and the metrics in
// the Prometheus text format.
#pragma once

#include "zone_record.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One line for a zone, as seen at `now_ms`.
std::string report_status_line(const zone_record& record, int64_t now_ms);

// The daemon's own figures beside the zones'.
struct daemon_figures {
    uint64_t checks = 0;
    uint64_t transfers_running = 0;
    uint64_t transfers_queued = 0;
    uint64_t refused_confs = 0;
    uint64_t peak_transfers = 0;
    // The daemon's own SOA checks: ended, of them those that found nothing
    // newer (no zonepull run), and the most under way at once.
    uint64_t soa_checks = 0;
    uint64_t soa_up_to_date = 0;
    uint64_t peak_checks = 0;
    // How late checks started against their due time, a histogram.
    std::vector<uint64_t> lateness_buckets;  // counts per LATENESS_BOUNDS entry, then +Inf
    double lateness_sum_seconds = 0;
    double lateness_max_seconds = 0;
    // With --listen or handed sockets: the messages received, by what became
    // of them ("check", "refused_source", "rate_limited", ...).
    bool listening = false;
    std::map<std::string, uint64_t> notify_results;
    // By catalog zone: the members it holds and those it refused.
    struct catalog_counts {
        uint64_t members = 0;
        uint64_t refused = 0;
    };
    std::map<std::string, catalog_counts> catalogs;
};

// Upper bounds of the lateness histogram's buckets, in seconds.
const std::vector<double>& report_lateness_bounds();
void report_count_lateness(daemon_figures& figures, double seconds);

std::string report_metrics(const std::vector<const zone_record*>& records, const daemon_figures& figures);
// The same text handed to `write` in pieces of about REPORT_METRICS_PIECE
// bytes (megabytes at many zones are never held whole); false as soon as
// a write failed.
constexpr size_t REPORT_METRICS_PIECE = 64 * 1024;
bool report_metrics_pieces(const std::vector<const zone_record*>& records, const daemon_figures& figures,
                           const std::function<bool(std::string_view)>& write);

// The metrics file's mode: a node exporter reads it as another user.
constexpr unsigned METRICS_FILE_MODE = 0644;
