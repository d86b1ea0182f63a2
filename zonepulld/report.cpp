// Status lines and metrics.
#include "report.hpp"

#include "outcome.hpp"
#include "schedule.hpp"
#include "platform/printable.hpp"

#include <cstdio>
#include <ctime>

namespace {

// Puts zone records and the daemon's figures into text in two forms: a status line for a person to
// read, and metrics with HELP and TYPE lines for a collector. Both leave the records unchanged;
// report_count_lateness is the part that writes, sorting each delay into buckets that the metrics
// later add up. The metrics are built in one buffer and handed over in pieces, and report_metrics
// takes the same path with a callback that joins them. Times arrive in milliseconds and leave as
// whole seconds or as text.
std::string utc_time(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// A span of seconds as "1h 2m 3s", "4m 5s" or "6s".
std::string span(int64_t ms)
{
    // Rounded up, so that 1 ms still to go reads "1s" and not "0s"; a span already past is shown
    // as "0s".
    int64_t s = (ms + 999) / 1000;
    if (s < 0)
        s = 0;
    std::string text;
    // Each unit is tested against the whole span, not the remainder, so zeros in the middle stay:
    // 3725 s gives "1h 2m 5s" and 86400 s gives "1d 0h 0m 0s".
    if (s >= 86400)
        text += std::to_string(s / 86400) + "d ";
    if (s >= 3600)
        text += std::to_string(s % 86400 / 3600) + "h ";
    if (s >= 60)
        text += std::to_string(s % 3600 / 60) + "m ";
    return text + std::to_string(s % 60) + "s";
}

std::string number(double value)
{
    char text[32];
    // Also writes the histogram's bounds, where 0.01 becomes "0.010"; bounds that differ by less
    // than a thousandth could come out alike.
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

std::string report_status_line(const zone_record& r, int64_t now_ms)
{
    std::string line = r.zone + " " + zone_phase_name(zone_record_phase(r));
    // The flags decide whether a serial is shown, not its value, since 0 is a valid serial.
    line += r.has_copy ? "; serial " + std::to_string(r.disk_serial) + " on disk" : "; no copy";
    line += r.live_known ? ", " + std::to_string(r.live_serial) + " live" : ", none known live";
    if (r.last_check_ms == 0)
        line += "; not checked yet";
    else
        line += "; last check " + utc_time(r.last_check_ms) + ": " + r.last_result;
    if (!r.last_transfer_kind.empty())
        line += "; last transfer " + r.last_transfer_kind;
    // While a check runs, the planned time is left out, even if the record still holds one.
    if (r.running)
        line += "; checking now";
    else if (r.next_check_ms != 0)
        line += r.next_check_ms <= now_ms ? "; next check now" : "; next check in " + span(r.next_check_ms - now_ms);
    const int64_t expiry = schedule_expiry_ms(r.last_success_ms, r.expire);
    // The flag chooses the words, not the clock: when the time has passed but the flag is not set
    // yet, span gives "expires in 0s".
    if (r.expired)
        line += "; expired " + span(now_ms - expiry) + " ago";
    else if (expiry != 0)
        line += "; expires in " + span(expiry - now_ms);
    if (r.last_notify_ms != 0)
        line += "; last NOTIFY " + utc_time(r.last_notify_ms) + " from " + r.last_notify_source +
                (r.last_notify_has_serial ? ", serial " + std::to_string(r.last_notify_serial) : ", no serial");
    if (!r.catalog.empty())
        line += "; catalog " + r.catalog + (r.group.empty() ? "" : ", group " + r.group);
    // The record may come from a state file another has planted.
    return printable(line);
}

// The bounds must stay in ascending order: the search in report_count_lateness stops at the first
// one that fits, and the metrics add the buckets up in this order.
const std::vector<double>& report_lateness_bounds()
{
    static const std::vector<double> bounds = {0.01, 0.05, 0.1, 0.5, 1, 2, 5, 10, 30, 60, 300};
    return bounds;
}

void report_count_lateness(daemon_figures& figures, double seconds)
{
    const std::vector<double>& bounds = report_lateness_bounds();
    // One bucket more than there are bounds, for delays beyond the last. After the first call the
    // size is right already and the counts are kept.
    figures.lateness_buckets.resize(bounds.size() + 1);
    size_t i = 0;
    // A delay equal to a bound belongs to that bound's bucket, as the label le (less than or
    // equal) asks: 0.1 goes to index 2, 0.3 to index 3 and 301 to index 11.
    while (i < bounds.size() && seconds > bounds[i])
        ++i;
    ++figures.lateness_buckets[i];
    figures.lateness_sum_seconds += seconds;
    if (seconds > figures.lateness_max_seconds)
        figures.lateness_max_seconds = seconds;
}

std::string report_metrics(const std::vector<const zone_record*>& records, const daemon_figures& figures)
{
    std::string all;
    // This callback does not refuse a piece, so the result of the call needs no look.
    report_metrics_pieces(records, figures, [&all](std::string_view piece) {
        all += piece;
        return true;
    });
    return all;
}

bool report_metrics_pieces(const std::vector<const zone_record*>& records, const daemon_figures& figures,
                           const std::function<bool(std::string_view)>& write)
{
    std::string text;
    // The margin leaves room for the line that takes the text past the limit, so the buffer seldom
    // has to grow.
    text.reserve(REPORT_METRICS_PIECE + 1024);
    bool written = true;
    // Called after each line: a full piece goes out, and the room is reused.
    const auto spill = [&](bool last) {
        // After one failed write no other is tried; `written` stays false to the end.
        if (written && (last || text.size() >= REPORT_METRICS_PIECE))
            written = write(text);
        // Cleared even when writing has failed, so the text still being built does not pile up in
        // memory.
        if (last || text.size() >= REPORT_METRICS_PIECE)
            text.clear();
    };
    const auto family = [&](const char* name, const char* type, const char* help) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // The text format wants the lines of a family together under one heading, so the records are
    // gone through once for each family and not once in all.
    const auto per_zone = [&](const char* name, const char* type, const char* help, auto value) {
        family(name, type, help);
        for (const zone_record* r : records) {
            text += std::string(name) + "{zone=\"" + r->zone + "\"} " + value(*r) + "\n";
            spill(false);
        }
    };
    per_zone("zonepulld_zone_serial", "gauge", "Serial of the zone file held.",
             [](const zone_record& r) { return std::to_string(r.disk_serial); });
    per_zone("zonepulld_zone_live_serial", "gauge", "Serial live: what the consumers serve (CONSUMER), else what the last successful reload asked for.",
             [](const zone_record& r) { return std::to_string(r.live_serial); });
    per_zone("zonepulld_zone_last_success_timestamp_seconds", "gauge",
             "When a check last got an answer from a primary (0: never).",
             [](const zone_record& r) { return std::to_string(r.last_success_ms / 1000); });
    // An expiry of 0 stays 0 after the division and keeps its meaning of never.
    per_zone("zonepulld_zone_expiry_timestamp_seconds", "gauge", "When the zone expires without a success (0: never).",
             [](const zone_record& r) { return std::to_string(schedule_expiry_ms(r.last_success_ms, r.expire) / 1000); });
    per_zone("zonepulld_zone_expired", "gauge", "1 while the zone is expired.",
             [](const zone_record& r) { return std::string(r.expired ? "1" : "0"); });
    per_zone("zonepulld_zone_last_transfer_seconds", "gauge", "Duration of the last transfer that wrote a new file.",
             [](const zone_record& r) { return number(r.last_transfer_seconds); });
    per_zone("zonepulld_zone_last_transfer_bytes", "gauge", "Size of the zone file the last transfer wrote.",
             [](const zone_record& r) { return std::to_string(r.last_transfer_bytes); });
    family("zonepulld_zone_transfers_total", "counter", "Transfers that wrote a new zone file, by kind (ixfr, axfr).");
    // per_zone does not fit here, as it writes one line a record: a zone has a line for each kind
    // it has counted, and none before its first transfer.
    for (const zone_record* r : records) {
        for (const auto& [kind, count] : r->transfers)
            text += "zonepulld_zone_transfers_total{zone=\"" + r->zone + "\",kind=\"" + kind + "\"} " +
                    std::to_string(count) + "\n";
        spill(false);
    }
    family("zonepulld_zone_transfer_received_bytes_total", "counter",
           "Bytes of transfer messages received by the transfers that wrote a new zone file, by kind.");
    for (const zone_record* r : records) {
        for (const auto& [kind, bytes] : r->received_bytes)
            text += "zonepulld_zone_transfer_received_bytes_total{zone=\"" + r->zone + "\",kind=\"" + kind + "\"} " +
                    std::to_string(bytes) + "\n";
        spill(false);
    }
    family("zonepulld_zone_failures_total", "counter", "Failed checks, by reason.");
    for (const zone_record* r : records) {
        for (const auto& [reason, count] : r->failures)
            text += "zonepulld_zone_failures_total{zone=\"" + r->zone + "\",reason=\"" + reason + "\"} " +
                    std::to_string(count) + "\n";
        spill(false);
    }
    // From here nothing is handed over until the final spill. These figures take a fixed number of
    // lines, apart from those for each catalog and NOTIFY result, so the last piece can be larger
    // than REPORT_METRICS_PIECE.
    family("zonepulld_checks_total", "counter", "Checks ended since start.");
    text += "zonepulld_checks_total " + std::to_string(figures.checks) + "\n";
    family("zonepulld_transfers_running", "gauge", "zonepull children running.");
    text += "zonepulld_transfers_running " + std::to_string(figures.transfers_running) + "\n";
    family("zonepulld_transfers_running_peak", "gauge", "Most zonepull children at once since start.");
    text += "zonepulld_transfers_running_peak " + std::to_string(figures.peak_transfers) + "\n";
    family("zonepulld_soa_checks_total", "counter", "The daemon's own SOA checks ended since start.");
    text += "zonepulld_soa_checks_total " + std::to_string(figures.soa_checks) + "\n";
    family("zonepulld_soa_checks_up_to_date_total", "counter",
           "Of them, those that found nothing newer, so that no zonepull ran.");
    text += "zonepulld_soa_checks_up_to_date_total " + std::to_string(figures.soa_up_to_date) + "\n";
    family("zonepulld_soa_checks_running_peak", "gauge", "Most SOA checks under way at once since start.");
    text += "zonepulld_soa_checks_running_peak " + std::to_string(figures.peak_checks) + "\n";
    family("zonepulld_transfers_queued", "gauge", "Checks due, waiting for a free transfer.");
    text += "zonepulld_transfers_queued " + std::to_string(figures.transfers_queued) + "\n";
    family("zonepulld_confs_refused", "gauge", "Confs refused at the last reading.");
    text += "zonepulld_confs_refused " + std::to_string(figures.refused_confs) + "\n";
    // Without catalogs the headings are left out too, so that no family stands there without a
    // value.
    if (!figures.catalogs.empty()) {
        family("zonepulld_catalog_members", "gauge", "Members a catalog holds (its last good reading).");
        for (const auto& [catalog, counts] : figures.catalogs)
            text += "zonepulld_catalog_members{catalog=\"" + catalog + "\"} " + std::to_string(counts.members) + "\n";
        family("zonepulld_catalog_members_refused", "gauge", "Members of a catalog's last good reading refused.");
        for (const auto& [catalog, counts] : figures.catalogs)
            text += "zonepulld_catalog_members_refused{catalog=\"" + catalog + "\"} " +
                    std::to_string(counts.refused) + "\n";
    }
    family("zonepulld_check_lateness_seconds", "histogram", "How late checks started against their due time.");
    const std::vector<double>& bounds = report_lateness_bounds();
    // Buckets are stored apart but written as running totals: counts of 3, 2 and 0 come out as 3,
    // 5 and 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds.size(); ++i) {
        // The vector is empty until the first lateness is counted; missing buckets then count as 0
        // and the histogram is still written in full.
        cumulative += i < figures.lateness_buckets.size() ? figures.lateness_buckets[i] : 0;
        const std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
        text += "zonepulld_check_lateness_seconds_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
    }
    text += "zonepulld_check_lateness_seconds_sum " + number(figures.lateness_sum_seconds) + "\n";
    // The same total as the "+Inf" bucket, as a histogram requires; it is taken from the buckets,
    // so the two cannot differ.
    text += "zonepulld_check_lateness_seconds_count " + std::to_string(cumulative) + "\n";
    family("zonepulld_check_lateness_max_seconds", "gauge", "The latest start of a check since start.");
    text += "zonepulld_check_lateness_max_seconds " + number(figures.lateness_max_seconds) + "\n";
    // Without a listener the family is absent, which tells it apart from a listener that has
    // received nothing and shows its headings.
    if (figures.listening) {
        family("zonepulld_notify_total", "counter", "DNS messages received, by what became of them.");
        for (const auto& [result, count] : figures.notify_results)
            text += "zonepulld_notify_total{result=\"" + result + "\"} " + std::to_string(count) + "\n";
    }
    // Hands over the rest, however short, unless an earlier write failed. The result is true only
    // if each piece was taken.
    spill(true);
    return written;
}
