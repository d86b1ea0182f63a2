// Small builders of DNS wire data for tests: names, character-strings,
// records and whole messages, as std::vector<uint8_t>.
//
//   auto rr = build_rr(build_name("ns.sales.example"), 1, 1, 300, {192, 0, 2, 1});
//   auto msg = build_message(0x1234, 0x8400, {}, {rr});   // header + answers
//   // the first answer starts at msg.data() + DNS_HEADER_SIZE
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using dns_bytes = std::vector<uint8_t>;

constexpr size_t DNS_HEADER_SIZE = 12;

inline void put_u8(dns_bytes& out, unsigned v) { out.push_back(uint8_t(v)); }
inline void put_u16(dns_bytes& out, unsigned v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void put_u32(dns_bytes& out, uint32_t v)
{
    put_u16(out, v >> 16);
    put_u16(out, v & 0xffff);
}
inline void put_bytes(dns_bytes& out, const dns_bytes& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_text(dns_bytes& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// A name from labels taken byte for byte (a label may hold dots, spaces,
// any byte), ended by the root label. No labels: the root name.
inline dns_bytes build_name_labels(std::initializer_list<std::string_view> labels)
{
    dns_bytes out;
    for (std::string_view label : labels) {
        put_u8(out, unsigned(label.size()));
        put_text(out, label);
    }
    put_u8(out, 0);
    return out;
}

// A name from dotted text without escapes ("a.b.c"); "" and "." are the root.
inline dns_bytes build_name(std::string_view dotted)
{
    dns_bytes out;
    while (!dotted.empty() && dotted != ".") {
        const size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        put_u8(out, unsigned(label.size()));
        put_text(out, label);
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    put_u8(out, 0);
    return out;
}

// Labels from dotted text followed by a compression pointer to `offset`.
inline dns_bytes build_name_pointer(std::string_view dotted_prefix, unsigned offset)
{
    dns_bytes out = build_name(dotted_prefix);
    out.pop_back();  // the root label gives way to the pointer
    put_u16(out, 0xc000 | offset);
    return out;
}

// A character-string: its length byte, then its bytes (at most 255).
inline dns_bytes build_string(std::string_view text)
{
    dns_bytes out;
    put_u8(out, unsigned(text.size()));
    put_text(out, text);
    return out;
}

// Bytes joined one after another.
inline dns_bytes join_bytes(std::initializer_list<dns_bytes> parts)
{
    dns_bytes out;
    for (const dns_bytes& part : parts)
        put_bytes(out, part);
    return out;
}

// A resource record: owner, TYPE, CLASS, TTL, RDLENGTH (the size of
// `rdata`), RDATA.
inline dns_bytes build_rr(const dns_bytes& owner, unsigned type, unsigned cls, uint32_t ttl,
                          const dns_bytes& rdata)
{
    dns_bytes out = owner;
    put_u16(out, type);
    put_u16(out, cls);
    put_u32(out, ttl);
    put_u16(out, unsigned(rdata.size()));
    put_bytes(out, rdata);
    return out;
}

// The same with an RDLENGTH of the caller's choosing (one that lies).
inline dns_bytes build_rr_rdlength(const dns_bytes& owner, unsigned type, unsigned cls,
                                   uint32_t ttl, unsigned rdlength, const dns_bytes& rdata)
{
    dns_bytes out = owner;
    put_u16(out, type);
    put_u16(out, cls);
    put_u32(out, ttl);
    put_u16(out, rdlength);
    put_bytes(out, rdata);
    return out;
}

// A question entry: name, QTYPE, QCLASS.
inline dns_bytes build_question(const dns_bytes& name, unsigned qtype, unsigned qclass)
{
    dns_bytes out = name;
    put_u16(out, qtype);
    put_u16(out, qclass);
    return out;
}

// SOA RDATA: MNAME, RNAME and the five numbers.
inline dns_bytes build_soa_rdata(const dns_bytes& mname, const dns_bytes& rname, uint32_t serial,
                                 uint32_t refresh, uint32_t retry, uint32_t expire,
                                 uint32_t minimum)
{
    dns_bytes out = join_bytes({mname, rname});
    for (uint32_t v : {serial, refresh, retry, expire, minimum})
        put_u32(out, v);
    return out;
}

// A 12-byte header.
inline dns_bytes build_header(unsigned id, unsigned flags, unsigned qdcount, unsigned ancount,
                              unsigned nscount = 0, unsigned arcount = 0)
{
    dns_bytes out;
    for (unsigned v : {id, flags, qdcount, ancount, nscount, arcount})
        put_u16(out, v);
    return out;
}

// A whole message: header with the counts of `questions` and `answers`,
// then the questions and the answer records (each already built).
inline dns_bytes build_message(unsigned id, unsigned flags, std::vector<dns_bytes> questions,
                               std::vector<dns_bytes> answers)
{
    dns_bytes out = build_header(id, flags, unsigned(questions.size()), unsigned(answers.size()));
    for (const dns_bytes& q : questions)
        put_bytes(out, q);
    for (const dns_bytes& a : answers)
        put_bytes(out, a);
    return out;
}

// The TCP framing: the two-byte length, then the message.
inline dns_bytes tcp_frame(const dns_bytes& message)
{
    dns_bytes out;
    put_u16(out, unsigned(message.size()));
    put_bytes(out, message);
    return out;
}
