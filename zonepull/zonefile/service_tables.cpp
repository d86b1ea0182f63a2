// Heap copies of texts and the service and protocol tables.
#include "zonefile/service_tables.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.hpp"
#include "wire/nocase.hpp"

table_entry* service_table = nullptr;
table_entry* protocol_table = nullptr;

namespace {

// Decimal texts of numbers without a name; separate, so that a protocol
// text stays valid while service texts are made.
char protocol_decimal[8];
char service_decimal[8];

// Whether each table has been read. Most zones hold no WKS record, so the
// databases are read at the first lookup rather than at every start.
bool service_table_read = false;
bool protocol_table_read = false;

// The line of a failed allocation; the run ends without another.
void report_no_memory(const char* what)
{
    const int err = errno;
    std::fprintf(stderr, "%s: %s", what, std::strerror(err));
}

// A new entry, not yet linked; its texts are set by the caller. Null (and
// the line written) when there is no memory.
table_entry* new_entry()
{
    auto* entry = static_cast<table_entry*>(os.malloc(sizeof(table_entry)));
    if (entry == nullptr) {
        report_no_memory("table_entry");
        return nullptr;
    }
    *entry = table_entry{nullptr, nullptr, nullptr, nullptr, 0};
    return entry;
}

// Links a complete entry in as the new head of `table`.
void push_head(table_entry*& table, table_entry* entry)
{
    entry->prev_entry = nullptr;
    entry->next_entry = table;
    if (table != nullptr)
        table->prev_entry = entry;
    table = entry;
}

// Moves an entry of `table` to its head; the head itself stays as it is.
void move_to_head(table_entry*& table, table_entry* entry)
{
    if (entry == table)
        return;
    entry->prev_entry->next_entry = entry->next_entry;
    if (entry->next_entry != nullptr)
        entry->next_entry->prev_entry = entry->prev_entry;
    push_head(table, entry);
}

}  // namespace

char* savestr(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(os.malloc(size));
    if (copy == nullptr) {
        report_no_memory("savestr");
        return nullptr;
    }
    std::memcpy(copy, text, size);
    return copy;
}

bool read_service_table()
{
    service_table_read = true;
    os.setservent(1);
    while (const os_servent* service = os.getservent()) {
        table_entry* entry = new_entry();
        if (entry == nullptr || (entry->entry_name = savestr(service->name)) == nullptr ||
            (entry->proto_name = savestr(service->proto)) == nullptr)
            return false;
        entry->number = os_htons(service->port);
        push_head(service_table, entry);
    }
    os.endservent();
    return true;
}

bool read_protocol_table()
{
    protocol_table_read = true;
    os.setprotoent(1);
    while (const os_protoent* protocol = os.getprotoent()) {
        table_entry* entry = new_entry();
        if (entry == nullptr || (entry->entry_name = savestr(protocol->name)) == nullptr)
            return false;
        entry->number = uint16_t(protocol->number);
        push_head(protocol_table, entry);
    }
    os.endprotoent();
    return true;
}

namespace {

// Whether a table is there to be searched: read now if it has not been;
// false when reading it failed (now or before).
bool service_table_failed = false;
bool protocol_table_failed = false;

bool protocol_table_ready()
{
    if (!protocol_table_read && !read_protocol_table())
        protocol_table_failed = true;
    return !protocol_table_failed;
}

bool service_table_ready()
{
    if (!service_table_read && !read_service_table())
        service_table_failed = true;
    return !service_table_failed;
}

}  // namespace

table_entry* find_protocol(int number)
{
    if (!protocol_table_ready())
        return nullptr;
    for (table_entry* entry = protocol_table; entry != nullptr; entry = entry->next_entry) {
        if (entry->number == number) {
            move_to_head(protocol_table, entry);
            return entry;
        }
    }
    return nullptr;
}

table_entry* find_service(int port, const char* proto)
{
    if (!service_table_ready())
        return nullptr;
    const uint16_t wanted = uint16_t(port);
    for (table_entry* entry = service_table; entry != nullptr; entry = entry->next_entry) {
        if (entry->number == wanted && same_text_nocase(entry->proto_name, proto)) {
            move_to_head(service_table, entry);
            return entry;
        }
    }
    return nullptr;
}

const char* protocol_text(int number)
{
    if (!protocol_table_ready())
        return nullptr;
    if (const table_entry* entry = find_protocol(number))
        return entry->entry_name;
    std::snprintf(protocol_decimal, sizeof protocol_decimal, "%d", number);
    return protocol_decimal;
}

const char* service_text(int port, const char* proto)
{
    if (!service_table_ready())
        return nullptr;
    if (const table_entry* entry = find_service(port, proto))
        return entry->entry_name;
    std::snprintf(service_decimal, sizeof service_decimal, "%d", unsigned(uint16_t(port)));
    return service_decimal;
}
