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
// shape its key asks for; true for the types not listed here. False too for
// RDATA of the right length whose values its type does not allow and that
// today's parsers refuse in any form: empty RDATA (a class other than IN
// lets it through the library's parser), a DS or ZONEMD digest of the wrong
// length for its digest type, LOC of a version other than 0, an IPSECKEY
// gateway type above 3, an APL prefix or address longer than its family's,
// an empty or non-alphanumeric CAA tag, an NSEC3 hash that is empty or not
// a multiple of 5 bytes, an SVCB `mandatory` list out of order, naming
// itself or a key the record lacks, and a type bit map with windows out of
// order, a trailing zero byte or the bit of type 0.
bool rdata_shape_fits(uint16_t type, std::span<const uint8_t> rdata);
