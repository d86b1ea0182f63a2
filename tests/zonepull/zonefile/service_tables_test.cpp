// The service and protocol tables, read from a fake database.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "platform/os.hpp"
#include "zonefile/service_tables.hpp"
#include "run/run_state.hpp"

namespace {

// The databases are the shared fake's (fake.service_db): services with
// their ports in host order, protocols, and what was opened and closed.
// Entries come from a fixed arena, so tables the tests drop are no leak;
// `mallocs_left` makes the allocation after that many fail.
alignas(16) unsigned char arena[1 << 16];
size_t arena_used = 0;
int mallocs_left = -1;

void* arena_malloc(size_t size)
{
    if (mallocs_left == 0 || arena_used + size > sizeof arena) {
        errno = ENOMEM;
        return nullptr;
    }
    if (mallocs_left > 0)
        --mallocs_left;
    void* block = arena + arena_used;
    arena_used += (size + 15) & ~size_t(15);
    return block;
}

class Tables : public ::testing::Test {
protected:
    void SetUp() override
    {
        os.malloc = arena_malloc;
        arena_used = 0;
        mallocs_left = -1;
        service_table = protocol_table = nullptr;
        fake.service_db.services = {{"smtp", "tcp", 25},   {"mail", "tcp", 25},  {"domain", "UDP", 53},
                       {"domain", "tcp", 53}, {"http", "tcp", 80},  {"big", "tcp", 65535}};
        fake.service_db.protocols = {{"ip", 0}, {"tcp", 6}, {"udp", 17}, {"TCP-again", 6}};
    }
    void TearDown() override
    {
        service_table = protocol_table = nullptr;
    }

    void read_both()
    {
        read_service_table();
        read_protocol_table();
    }

    fake_platform_scope scope{FAKE_SERVICE_DB};
};

// The names of a table from its head, and a check of the back links.
std::vector<std::string> names_of(const table_entry* table)
{
    std::vector<std::string> names;
    const table_entry* prev = nullptr;
    for (const table_entry* e = table; e != nullptr; prev = e, e = e->next_entry) {
        EXPECT_EQ(e->prev_entry, prev) << e->entry_name;
        names.push_back(e->entry_name);
    }
    return names;
}

TEST_F(Tables, ReadInReverseOrderOnce)
{
    read_both();
    EXPECT_EQ(fake.service_db.service_stayopen, 1);
    EXPECT_EQ(fake.service_db.protocol_stayopen, 1);
    EXPECT_EQ(fake.service_db.closes, 2);
    EXPECT_EQ(names_of(service_table),
              (std::vector<std::string>{"big", "http", "domain", "domain", "mail", "smtp"}));
    EXPECT_EQ(service_table->number, 65535);
    EXPECT_STREQ(service_table->proto_name, "tcp");
    EXPECT_EQ(names_of(protocol_table),
              (std::vector<std::string>{"TCP-again", "udp", "tcp", "ip"}));
}

TEST_F(Tables, Lookups)
{
    read_both();
    struct row {
        int port;
        const char* proto;
        const char* text;
    };
    const row rows[] = {
        {25, "tcp", "mail"},      // the later database line wins
        {53, "udp", "domain"},    // UDP in the database
        {53, "TCP", "domain"},    // and capitals in the question
        {80, "udp", "80"},        // a port with no line for that protocol
        {9999, "tcp", "9999"},    // no line at all
        {65535, "tcp", "big"},
        {65536 + 80, "tcp", "http"},  // the port is taken as 16 bits
        {25, "6", "25"},          // services of a protocol without a name
    };
    for (const row& r : rows)
        EXPECT_STREQ(service_text(r.port, r.proto), r.text) << r.port << "/" << r.proto;

    EXPECT_STREQ(protocol_text(6), "TCP-again");
    EXPECT_STREQ(protocol_text(17), "udp");
    EXPECT_STREQ(protocol_text(99), "99");
    // The decimal buffers are separate: a protocol text outlives service texts.
    const char* proto = protocol_text(98);
    service_text(1234, proto);
    EXPECT_STREQ(proto, "98");
}

TEST_F(Tables, FoundEntryMovesToTheHead)
{
    read_both();
    table_entry* smtp = find_service(25, "tcp");
    ASSERT_NE(smtp, nullptr);
    EXPECT_STREQ(smtp->entry_name, "mail");
    EXPECT_EQ(service_table, smtp);
    EXPECT_EQ(names_of(service_table),
              (std::vector<std::string>{"mail", "big", "http", "domain", "domain", "smtp"}));
    EXPECT_EQ(find_service(25, "tcp"), smtp);  // the head again: nothing moves
    EXPECT_EQ(names_of(service_table),
              (std::vector<std::string>{"mail", "big", "http", "domain", "domain", "smtp"}));

    table_entry* last = find_protocol(0);  // the tail
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(names_of(protocol_table),
              (std::vector<std::string>{"ip", "TCP-again", "udp", "tcp"}));
    EXPECT_EQ(find_protocol(42), nullptr);
    EXPECT_EQ(names_of(protocol_table),
              (std::vector<std::string>{"ip", "TCP-again", "udp", "tcp"}));
}

TEST_F(Tables, EmptyDatabasesGiveDecimals)
{
    fake.service_db.services.clear();
    fake.service_db.protocols.clear();
    read_both();
    EXPECT_EQ(service_table, nullptr);
    EXPECT_EQ(protocol_table, nullptr);
    EXPECT_STREQ(service_text(25, "tcp"), "25");
    EXPECT_STREQ(protocol_text(6), "6");
}

// A run reads each database at its first lookup, once. The child process
// starts afresh, so that neither table has been read in it.
TEST_F(Tables, FirstLookupReadsEachDatabaseOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string service = service_text(25, "tcp");
            const int after_services = fake.service_db.closes;
            const std::string protocol = protocol_text(6);
            service_text(53, "udp");
            protocol_text(17);
            std::fprintf(stderr, "%s %d %s %d", service.c_str(), after_services,
                         protocol.c_str(), fake.service_db.closes);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^mail 1 TCP-again 2$");
}

TEST_F(Tables, SavestrCopies)
{
    char text[] = "smtp";
    char* copy = savestr(text);
    text[0] = 'x';
    EXPECT_STREQ(copy, "smtp");
}

// No memory is a failure with its one line, and nothing after it; the run
// ends with status 3 at the entry. The entry that failed is not linked.
TEST_F(Tables, NoMemoryFailsWithItsLine)
{
    const std::string no_memory = std::strerror(ENOMEM);
    mallocs_left = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestr("x"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestr: " + no_memory);

    mallocs_left = 1;  // the entry, then its name fails
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_service_table());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestr: " + no_memory);
    EXPECT_EQ(service_table, nullptr);

    service_table = nullptr;
    mallocs_left = 3;  // one whole entry, then the second entry fails
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_service_table());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "table_entry: " + no_memory);
    EXPECT_EQ(names_of(service_table).size(), 1u);
}

// A lookup whose table cannot be read gives no text at all, so that the
// writer stops; the child starts with neither table read.
TEST_F(Tables, LookupWithoutMemoryGivesNoText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string no_memory = std::strerror(ENOMEM);
    EXPECT_EXIT(
        {
            mallocs_left = 0;
            const bool none = protocol_text(6) == nullptr && service_text(25, "tcp") == nullptr;
            std::exit(none ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^table_entry: " + no_memory + "table_entry: " + no_memory + "$");
}

}  // namespace
