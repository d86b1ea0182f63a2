// DNS wire constants: record types and classes, header fields and sizes.
//
// The one home for the numbers of RFC 1035 and its successors; every part of
// zonepull takes them from here.
#pragma once

#include <cstdint>

// Fixed sizes of the wire format.
constexpr int DNS_HEADER_LENGTH = 12;         // ID, flags, four counts
constexpr int DNS_QUESTION_FIXED_LENGTH = 4;  // QTYPE, QCLASS
constexpr int DNS_RR_FIXED_LENGTH = 10;       // TYPE, CLASS, TTL, RDLENGTH
constexpr int DNS_SOA_NUMBERS_LENGTH = 20;    // SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM
constexpr int DNS_NAME_WIRE_MAX = 255;        // a name's bytes on the wire
constexpr unsigned DNS_POINTER_BITS = 0xc000;  // a compression pointer's top two bits
constexpr int DNS_COMPRESSION_BOUND = 512;    // names the dump follows lie this far in

// Room for a name as dn_expand writes it, with its terminator: every byte
// of a 255-byte name may come out as four characters (\DDD).
constexpr int DNS_NAME_TEXT_SIZE = 4 * DNS_NAME_WIRE_MAX + 1;

// A TTL with its top bit set is read as 0 (RFC 2181, section 8).
constexpr uint32_t DNS_TTL_TOP_BIT = 0x80000000u;
constexpr uint32_t dns_ttl_as_read(uint32_t wire_ttl)
{
    return (wire_ttl & DNS_TTL_TOP_BIT) != 0 ? 0 : wire_ttl;
}

// Record types.
enum dns_type : uint16_t {
    T_A = 1, T_NS = 2, T_MD = 3, T_MF = 4, T_CNAME = 5, T_SOA = 6,
    T_MB = 7, T_MG = 8, T_MR = 9,
    T_NULL = 10, T_WKS = 11, T_PTR = 12, T_HINFO = 13, T_MINFO = 14, T_MX = 15, T_TXT = 16,
    T_NSAP_PTR = 23, T_SIG = 24, T_KEY = 25, T_PX = 26, T_AAAA = 28, T_LOC = 29, T_NXT = 30, T_CERT = 37, T_OPT = 41, T_APL = 42, T_DS = 43,
    T_SSHFP = 44, T_IPSECKEY = 45, T_RRSIG = 46, T_NSEC = 47, T_DNSKEY = 48, T_NSEC3 = 50, T_NSEC3PARAM = 51,
    T_TLSA = 52, T_SMIMEA = 53, T_CDS = 59, T_CDNSKEY = 60, T_CSYNC = 62, T_ZONEMD = 63,
    T_SVCB = 64, T_HTTPS = 65,
    T_UINFO = 100, T_UID = 101, T_GID = 102,
    T_TKEY = 249, T_TSIG = 250, T_IXFR = 251, T_AXFR = 252, T_MAILB = 253, T_MAILA = 254, T_ANY = 255,
    T_URI = 256, T_CAA = 257, T_TA = 32768, T_DLV = 32769,
};

// Classes.
enum dns_class : uint16_t {
    C_IN = 1, C_CHAOS = 3, C_HS = 4, C_NONE = 254, C_ANY = 255,
};

// Header fields.
constexpr int DNS_OPCODE_QUERY = 0;
constexpr int DNS_OPCODE_NOTIFY = 4;     // RFC 1996
constexpr uint8_t DNS_FLAG1_QR = 0x80;   // in the third header byte
constexpr uint8_t DNS_OPCODE_SHIFT = 3;  // the opcode's four bits there, shifted
constexpr uint8_t DNS_OPCODE_MASK = 0x78;
constexpr uint8_t DNS_FLAG1_AA = 0x04;   // in the third header byte
constexpr uint8_t DNS_FLAG1_TC = 0x02;
constexpr uint8_t DNS_RCODE_MASK = 0x0f; // in the fourth header byte

// RCODEs an answer of ours may carry, and those a primary's answers are
// told apart by.
constexpr uint8_t DNS_RCODE_NOERROR = 0;
constexpr uint8_t DNS_RCODE_FORMERR = 1;
constexpr uint8_t DNS_RCODE_SERVFAIL = 2;
constexpr uint8_t DNS_RCODE_NXDOMAIN = 3;
constexpr uint8_t DNS_RCODE_NOTIMP = 4;
constexpr uint8_t DNS_RCODE_REFUSED = 5;
constexpr uint8_t DNS_RCODE_NOTAUTH = 9;

// TSIG errors (RFC 8945), in the TSIG record's Error field.
constexpr uint16_t TSIG_ERROR_BADSIG = 16;
constexpr uint16_t TSIG_ERROR_BADKEY = 17;
constexpr uint16_t TSIG_ERROR_BADTIME = 18;

// RCODE mnemonics (RFC 1035, 2136, 8490), by the header's 4-bit RCODE; the
// values no RFC has taken are named by number.
constexpr const char* DNS_RCODE_NAMES[16] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE", "DSOTYPENI", "RCODE12", "RCODE13", "RCODE14", "RCODE15",
};

// DNSSEC algorithm numbers (RFC 8624) and DS digest types.
enum dnssec_algorithm : uint8_t {
    ALG_RSAMD5 = 1, ALG_RSASHA1 = 5, ALG_RSASHA1_NSEC3_SHA1 = 7, ALG_RSASHA256 = 8,
    ALG_RSASHA512 = 10, ALG_ECDSAP256SHA256 = 13, ALG_ECDSAP384SHA384 = 14, ALG_ED25519 = 15,
    ALG_ED448 = 16,
};
enum ds_digest_type : uint8_t { DS_SHA1 = 1, DS_SHA256 = 2, DS_SHA384 = 4 };
