// Zones for the checks' tests: a master file read with libzscanner into
// records, and the records laid out as a transfer would send them, in one
// message with names compressed where they repeat.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libzscanner/scanner.h>
}

#include "verify/zone_check.hpp"

struct source_record {
    std::vector<uint8_t> owner;  // wire form
    uint16_t type;
    uint16_t klass;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
};

inline std::vector<source_record> read_zone(const std::string& path, const char* origin)
{
    std::vector<source_record> records;
    zs_scanner_t* s = new zs_scanner_t;
    zs_init(s, origin, 1, 3600);
    zs_set_input_file(s, path.c_str());
    zs_set_processing(
        s,
        [](zs_scanner_t* sc) {
            auto* out = static_cast<std::vector<source_record>*>(sc->process.data);
            out->push_back({std::vector<uint8_t>(sc->r_owner, sc->r_owner + sc->r_owner_length),
                            sc->r_type, sc->r_class, sc->r_ttl,
                            std::vector<uint8_t>(sc->r_data, sc->r_data + sc->r_data_length)});
        },
        nullptr, &records);
    const int parsed = zs_parse_all(s);
    const bool errors = s->error.counter != 0;
    zs_deinit(s);
    delete s;
    if (parsed != 0 || errors)
        records.clear();
    return records;
}

// Writes names compressed against the full names written before.
struct message_writer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(12, 0);  // a header's room
    std::vector<std::pair<std::vector<uint8_t>, size_t>> names;

    static bool same_nocase(const uint8_t* a, const uint8_t* b, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }

    // The name at `name`, compressed to a pointer at the first suffix
    // written before; returns the bytes the name took in the source.
    size_t name(const uint8_t* name)
    {
        size_t i = 0;
        for (;;) {
            const size_t rest = [&] {
                size_t k = i;
                while (name[k] != 0)
                    k += name[k] + 1u;
                return k + 1 - i;
            }();
            for (const auto& [known, offset] : names)
                if (known.size() == rest && same_nocase(known.data(), name + i, rest) && offset < 0x3fff) {
                    bytes.push_back(uint8_t(0xc0 | (offset >> 8)));
                    bytes.push_back(uint8_t(offset));
                    size_t k = i;
                    while (name[k] != 0)
                        k += name[k] + 1u;
                    return k + 1;
                }
            if (name[i] == 0) {
                bytes.push_back(0);
                return i + 1;
            }
            names.push_back({std::vector<uint8_t>(name + i, name + i + rest), bytes.size()});
            bytes.insert(bytes.end(), name + i, name + i + name[i] + 1);
            i += name[i] + 1u;
        }
    }

    void u16(uint16_t v)
    {
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v));
    }

    // Appends the record; its offset in the message.
    size_t record(const source_record& r)
    {
        const size_t at = bytes.size();
        name(r.owner.data());
        u16(r.type);
        u16(r.klass);
        u16(uint16_t(r.ttl >> 16));
        u16(uint16_t(r.ttl));
        const size_t length_at = bytes.size();
        u16(0);
        // The names of the types a server may compress (RFC 3597 section 4).
        const uint8_t* d = r.rdata.data();
        size_t used = 0;
        if (r.type == 2 || r.type == 5 || r.type == 12) {
            used = name(d);
        } else if (r.type == 15) {
            bytes.insert(bytes.end(), d, d + 2);
            used = 2 + name(d + 2);
        } else if (r.type == 6) {
            used = name(d);
            used += name(d + used);
        }
        bytes.insert(bytes.end(), d + used, d + r.rdata.size());
        const size_t length = bytes.size() - length_at - 2;
        bytes[length_at] = uint8_t(length >> 8);
        bytes[length_at + 1] = uint8_t(length);
        return at;
    }
};

// The verdict of `request` over `records`, fed as one compressed message.
inline check_verdict check_records(const std::vector<source_record>& records, const char* origin,
                                   const check_request& request, size_t bound = 0,
                                   size_t* runs = nullptr)
{
    message_writer w;
    std::vector<size_t> offsets;
    for (const source_record& r : records)
        offsets.push_back(w.record(r));
    zone_check check;
    zone_check_begin(check, request, origin, nullptr);
    if (bound != 0)
        check.store.bound = bound;
    const uint8_t* start = w.bytes.data();
    for (const size_t at : offsets)
        check_collect(check, wire_at(start, start + w.bytes.size(), start + at));
    if (runs != nullptr)
        *runs = check.store.runs.size();
    return zone_check_finish(check);
}
