// Fuzz target: the checks of a received zone (canonical form and order, the
// ZONEMD digest, the DNSSEC signatures) over records as a transfer hands
// them on.
//
// The input: one byte of settings (bits 0-1: the ZONEMD mode, off, check,
// require, require; bit 2: ZONEPULL_DNSSEC=full; bit 3: the trust anchor of
// the signed test zone), then one message of records back to back, names
// compressed against anything before them; the zone is example. and the
// clock stands inside the test zone's signatures. A record that cannot be
// stepped over ends the records.
// Checked besides the sanitizers: the verdict is the same when the records
// are held in memory and when they go to sorted runs on disk.
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "verify/zone_check.hpp"
#include "wire/dns.hpp"

namespace {

constexpr uint32_t NOW = 1798113600u;  // 2026-12-24 12:00 UTC

check_verdict run_checks(const uint8_t* msg, size_t size, const check_request& request, size_t bound)
{
    zone_check check;
    zone_check_begin(check, request, "example.", "/tmp/zp_fuzz_zone_check");
    check.store.bound = bound;
    wire_cursor c = wire_at(msg, msg + size, msg + 1);
    while (wire_left(c) > 0) {
        const wire_cursor record = c;
        wire_skip_name(c);
        wire_skip(c, DNS_RR_FIXED_LENGTH - 2);
        wire_skip(c, wire_u16(c));
        if (c.failed)
            break;
        check_collect(check, record);
    }
    return zone_check_finish(check);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    heap_copy msg = copy_to_heap(data, size);
    const uint8_t flags = data[0];
    check_request request;
    constexpr zonemd_mode modes[4] = {zonemd_mode::off, zonemd_mode::check, zonemd_mode::require,
                                      zonemd_mode::require};
    request.zonemd = modes[flags & 3];
    request.dnssec_full = (flags & 4) != 0;
    request.trust_anchor = (flags & 8) != 0 ? ZP_FUZZ_ANCHOR : nullptr;
    request.time = NOW;
    const check_verdict in_memory = run_checks(msg.bytes.get(), size, request, RECORD_STORE_DEFAULT_BOUND);
    const check_verdict on_disk = run_checks(msg.bytes.get(), size, request, 128);
    fuzz_check(in_memory.passed == on_disk.passed, "runs on disk give the verdict of memory");
    fuzz_check(std::strcmp(in_memory.reason, on_disk.reason) == 0,
               "runs on disk give the reason of memory");
    return 0;
}
