// Whether RDATA has the fields that libknot's text dump of its type reads.
#pragma once

#include <cstdint>
#include <span>

// `rdata` is one record's RDATA as the library holds it after parsing (names
// uncompressed). The library's parser checks only the fixed fields in front
// of a name; its dump of many types reads fixed fields and inner lengths
// without checking them against the RDATA's length (a DNSKEY or DS of two
// bytes, a CAA tag, a salt, a type bit map, an SVCB parameter or an
// IPSECKEY gateway running past the end, ...), so such RDATA must not reach
// it. False when a field the dump reads is missing, a length inside runs
// past the end, or an SVCB or HTTPS parameter is out of order or not of the
// shape its key asks for; true for the types not listed here.
bool rdata_shape_fits(uint16_t type, std::span<const uint8_t> rdata);
