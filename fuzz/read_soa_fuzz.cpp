// Fuzz target: the SOA reader.
//
// The input is an SOA record from its TYPE field on (TYPE, CLASS, TTL,
// RDLENGTH, MNAME, RNAME, the five numbers), copied to a heap buffer of
// exactly its size; the end of the input is the end of the message.
// read_soa must give 0 or -1, and on -1 leave the request as it was.
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "run/run_state.hpp"
#include "xfr/soa_reader.hpp"

namespace {

bool same_request(const zone_request& a, const zone_request& b)
{
    return a.zone_type == b.zone_type && a.origin == b.origin && a.refresh_at == b.refresh_at &&
           a.refresh == b.refresh && a.retry == b.retry && a.expire == b.expire &&
           a.minimum == b.minimum && a.serial == b.serial && a.source == b.source &&
           a.addrcnt == b.addrcnt &&
           std::memcmp(a.addr_list, b.addr_list, sizeof a.addr_list) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    heap_copy record = copy_to_heap(data, size);
    zone_request request;
    std::memset(&request, 0xa5, sizeof request);
    request.origin = "sales.example";
    request.source = "zone.db";
    const zone_request before = request;

    const uint8_t* start = record.bytes.get();
    const int result = read_soa(&request, start, start, start + size);
    fuzz_check(result == 0 || result == -1, "read_soa gives 0 or -1");
    if (result == -1)
        fuzz_check(same_request(request, before),
                   "a failed read_soa leaves the request unchanged");
    else
        fuzz_check(request.origin == before.origin && request.source == before.source &&
                       request.addrcnt == before.addrcnt,
                   "read_soa fills only the SOA values");
    return 0;
}
