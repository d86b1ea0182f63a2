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

// A heap copy of `text`; null when there is no memory, after writing
// "savestr: <error>" (no newline) on stderr: the run is then to end with
// status 3, printing nothing more.
char* savestr(const char* text);

// Fill the tables from the services and protocols databases, once each;
// the first lookup in a table that has not been read reads it. False when
// memory runs out, after writing "table_entry: <error>" or savestr's line;
// the run is then to end as for savestr. An entry is linked only once
// complete, so the tables are never half-linked.
bool read_service_table();
bool read_protocol_table();

// The entry with that number (and protocol, ignoring letter case), moved to
// the head of its table; null when there is none, or when the table could
// not be read (as read_service_table says).
table_entry* find_protocol(int number);
table_entry* find_service(int port, const char* proto);

// The name of the protocol or service, or its number in decimal in a
// buffer of its own that the next call of the same routine overwrites;
// null when the table could not be read (as for find_protocol).
const char* protocol_text(int number);
const char* service_text(int port, const char* proto);
