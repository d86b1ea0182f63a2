// Received records in canonical form (RFC 4034, section 6.2), as the zone's
// digest and its signatures take them: the owner uncompressed and in lower
// case, the names inside the data of the types that carry them uncompressed
// and (but for NSEC's next name, RFC 6840 section 5.1) in lower case.
//
// A record is kept as one blob of bytes:
//   u32 blob length, u8 owner length, the owner's labels in reverse order
//   (each length byte and bytes, no root label), u16 TYPE, u16 CLASS,
//   u32 TTL, u16 RDLENGTH, RDATA
// so that blobs compare in canonical order (section 6.1 and 6.3) label by
// label from the right, then by TYPE, CLASS and RDATA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/cursor.hpp"

// The most a blob takes: its head, a 255-byte owner, the fixed fields and
// 65535 bytes of data, every name in it grown by decompression no further
// than the data's own bound (checked as it is written).
constexpr size_t CANONICAL_HEAD_LENGTH = 4 + 1;
constexpr size_t CANONICAL_FIXED_LENGTH = 10;
constexpr size_t CANONICAL_RDATA_MAX = 65535;
constexpr size_t CANONICAL_BLOB_MAX =
    CANONICAL_HEAD_LENGTH + 255 + CANONICAL_FIXED_LENGTH + CANONICAL_RDATA_MAX;

// The parts of a blob.
struct canonical_record {
    std::span<const uint8_t> owner_reversed;  // labels right to left
    uint16_t type;
    uint16_t klass;
    uint32_t ttl;
    std::span<const uint8_t> rdata;
};

// Reads the name at `c`'s position (compressed or not) into `out` (room for
// 255 bytes) uncompressed, its letters in lower case when `lower`, and steps
// `c` over the name's bytes in place. Gives the name's length with its root
// label, or -1 (and `c` failed) for a malformed name or one longer than 255.
int canonical_name(wire_cursor& c, uint8_t* out, bool lower);

// Writes the record that starts at `c`'s position (its owner, fixed fields
// and data, read within `c`'s bounds) as a blob into `out` (room for
// CANONICAL_BLOB_MAX bytes) and steps `c` over it. Gives the blob's length,
// or 0 (and `c` failed) when the record is malformed: a name that cannot be
// read, data that runs past the end, or data of a type with names that does
// not end where RDLENGTH says.
size_t canonical_blob(wire_cursor& c, uint8_t* out);

// Writes the record that starts at `c`'s position in wire form with every
// name uncompressed and its case kept (the owner, and the names inside the
// data of the types canonical form knows), so that it stands alone in a
// buffer of its own; steps `c` over it. Gives its length, or 0 (and `c`
// failed) for a malformed record, as canonical_blob. `out` has room for
// CANONICAL_BLOB_MAX bytes.
size_t uncompressed_record(wire_cursor& c, uint8_t* out);

// The parts of a blob written by canonical_blob.
canonical_record canonical_parts(std::span<const uint8_t> blob);

// The owner in wire form (labels left to right, the root label last) into
// `out` (room for 255 bytes); its length.
size_t canonical_owner_wire(std::span<const uint8_t> owner_reversed, uint8_t* out);

// How blob `a` sorts against blob `b`: negative, 0 or positive. The TTL is
// not compared: two records that differ only in it are the same record.
int canonical_compare(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The number of labels of a reversed owner (the root's not counted).
unsigned canonical_label_count(std::span<const uint8_t> owner_reversed);
