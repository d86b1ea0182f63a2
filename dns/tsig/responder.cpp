// The responder's side: a NOTIFY's TSIG record verified, our answer signed.
#include "tsig/responder.hpp"

#include <cstring>

#include "tsig/codec.hpp"
#include "wire/cursor.hpp"
#include "wire/record.hpp"

using namespace tsig_codec;

namespace {

// What the TSIG record of our answer holds but its time and MAC.
struct response_shape {
    std::span<const uint8_t> key_name;   // wire form
    std::span<const uint8_t> algorithm;  // wire form
    size_t mac_length;                   // 0: unsigned, carrying the error
    size_t other_length;
};

// The answer's names (`algorithm` holds ours when it is ours) and sizes:
// signed when the request verified or was late, and for BADTIME our time as
// Other Data; BADKEY names the key and algorithm the request named.
response_shape shape_of(const tsig_key& key, const tsig_request& request, uint8_t* algorithm)
{
    const bool with_mac = request.verdict == tsig_request_verdict::verified ||
                          request.verdict == tsig_request_verdict::bad_time;
    response_shape shape{};
    shape.mac_length = with_mac ? entry_of(key.algorithm).mac_length : 0;
    shape.other_length = request.verdict == tsig_request_verdict::bad_time ? TSIG_BADTIME_OTHER_LENGTH : 0;
    if (request.verdict == tsig_request_verdict::bad_key) {
        shape.key_name = {request.key_name_wire, request.key_name_wire_length};
        shape.algorithm = {request.algorithm_wire, request.algorithm_wire_length};
    } else {
        shape.key_name = {key.name_wire, key.name_wire_length};
        shape.algorithm = {algorithm, algorithm_wire(key, algorithm)};
    }
    return shape;
}

// The request's names written out in lower case, for a BADKEY answer that
// names them: a copy of a compressed name would point into the request.
void keep_request_names(const uint8_t* msg, size_t length, const received_tsig& tsig, tsig_request& out)
{
    wire_cursor key_name = wire_at(msg, msg + length, msg + tsig.record_start);
    out.key_name_wire_length = wire_copy_name(key_name, out.key_name_wire, true);
    wire_cursor algorithm = wire_at(msg, msg + length, msg + tsig.algorithm_at);
    out.algorithm_wire_length = wire_copy_name(algorithm, out.algorithm_wire, true);
}

// The request's MAC: its header as it was before the TSIG record was added
// (original ID, ARCOUNT less one), the rest up to the record, the variables.
bool request_mac(const tsig_key& key, const uint8_t* msg, const received_tsig& tsig, uint8_t* mac,
                 size_t& mac_length)
{
    EVP_MAC_CTX* ctx = start_mac(key);
    if (ctx == nullptr)
        return false;
    uint8_t header[DNS_HEADER_LENGTH];
    memcpy(header, msg, sizeof header);
    header[0] = uint8_t(tsig.original_id >> 8);
    header[1] = uint8_t(tsig.original_id);
    header[10] = uint8_t((tsig.arcount - 1u) >> 8);
    header[11] = uint8_t(tsig.arcount - 1u);
    const bool ok = mac_add(ctx, header, sizeof header) &&
                    mac_add(ctx, msg + DNS_HEADER_LENGTH, tsig.record_start - DNS_HEADER_LENGTH) &&
                    mac_add_variables(ctx, key, tsig.time_signed, tsig.fudge, tsig.error, tsig.other) &&
                    mac_finish(ctx, mac, mac_length);
    crypto().mac_ctx_free(ctx);
    return ok;
}

}  // namespace

void tsig_verify_request(const tsig_key& key, const uint8_t* msg, size_t length, int64_t now,
                         tsig_request& out)
{
    out = tsig_request{};
    received_tsig tsig{};
    const tsig_found found = find_tsig(msg, length, tsig);
    if (found == tsig_found::none)
        return;
    out.verdict = tsig_request_verdict::malformed;
    if (found == tsig_found::malformed || tsig.record_start < size_t(DNS_HEADER_LENGTH))
        return;
    out.unsigned_length = tsig.record_start;
    out.time_signed = tsig.time_signed;
    out.fudge = tsig.fudge;
    keep_request_names(msg, length, tsig, out);
    if (!names_our_key(key, tsig)) {
        out.verdict = tsig_request_verdict::bad_key;
        out.error = TSIG_ERROR_BADKEY;
        return;
    }
    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    if (tsig.mac.size() != entry_of(key.algorithm).mac_length || !request_mac(key, msg, tsig, mac, mac_length) ||
        mac_length != tsig.mac.size() || crypto().memcmp(mac, tsig.mac.data(), mac_length) != 0) {
        out.verdict = tsig_request_verdict::bad_sig;
        out.error = TSIG_ERROR_BADSIG;
        return;
    }
    memcpy(out.mac, mac, mac_length);
    out.mac_length = mac_length;
    const int64_t signed_at = int64_t(tsig.time_signed);
    if (signed_at > now + tsig.fudge || now > signed_at + tsig.fudge) {
        out.verdict = tsig_request_verdict::bad_time;
        out.error = TSIG_ERROR_BADTIME;
        return;
    }
    out.verdict = tsig_request_verdict::verified;
}

size_t tsig_response_length(const tsig_key& key, const tsig_request& request)
{
    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const response_shape shape = shape_of(key, request, algorithm);
    return tsig_record_length(shape.key_name.size(), shape.algorithm.size(), shape.mac_length, shape.other_length);
}

int tsig_sign_response(const tsig_key& key, const tsig_request& request, uint8_t* msg, size_t size,
                       size_t length, int64_t now)
{
    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const response_shape shape = shape_of(key, request, algorithm);
    if (length < size_t(DNS_HEADER_LENGTH) || size < length || shape.key_name.empty() || shape.algorithm.empty())
        return -1;
    const bool late = request.verdict == tsig_request_verdict::bad_time;
    // A late request is answered with its own time, ours in Other Data.
    const uint64_t time_signed = late ? request.time_signed : uint64_t(now) & 0xffffffffffffull;
    uint8_t other[TIMERS_LENGTH] = {};  // the first six bytes: our time
    put_timers(other, uint64_t(now) & 0xffffffffffffull, 0);
    const std::span<const uint8_t> other_data(other, shape.other_length);

    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    if (shape.mac_length > 0) {
        EVP_MAC_CTX* ctx = start_mac(key);
        if (ctx == nullptr)
            return -1;
        const bool ok = mac_add_u16(ctx, unsigned(request.mac_length)) &&
                        mac_add(ctx, request.mac, request.mac_length) && mac_add(ctx, msg, length) &&
                        mac_add_variables(ctx, key, time_signed, TSIG_FUDGE, request.error, other_data) &&
                        mac_finish(ctx, mac, mac_length);
        crypto().mac_ctx_free(ctx);
        if (!ok || mac_length != shape.mac_length)
            return -1;
    }
    return append_tsig_record(msg, size, length, {shape.key_name, shape.algorithm, time_signed, {mac, mac_length},
                                                  request.error, other_data});
}
