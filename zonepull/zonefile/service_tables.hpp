// Heap copies of texts, and the service and protocol tables for WKS records.
#pragma once

#include <cstdint>

struct table_entry {
    table_entry* next_entry;
    table_entry* prev_entry;
    char* entry_name;  // official name
    char* proto_name;  // services only: the protocol the service runs over
    uint16_t number;   // port in host byte order, or protocol number
};

extern table_entry* service_table;
extern table_entry* protocol_table;

// A heap copy of `text`; on no memory writes "savestr: <error>" and exits 3.
char* savestr(const char* text);

// Whether two texts are equal but for the case of ASCII letters.
bool same_text_nocase(const char* a, const char* b);

// Fill the tables from the services and protocols databases, once each;
// the first lookup in a table that has not been read reads it.
// No memory for an entry writes "table_entry: <error>" and exits 3; an
// entry is linked only once complete, so the tables are never half-linked.
void read_service_table();
void read_protocol_table();

// The entry with that number (and protocol, ignoring letter case), moved to
// the head of its table; null when there is none.
table_entry* find_protocol(int number);
table_entry* find_service(int port, const char* proto);

// The name of the protocol or service, or its number in decimal in a
// buffer of its own that the next call of the same routine overwrites.
const char* protocol_text(int number);
const char* service_text(int port, const char* proto);
