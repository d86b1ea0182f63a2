// The held serial: read only from the zone's own SOA, whatever the file's
// spelling of it.
#include "fake_world.hpp"
#include "held_soa.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// One zone file's text and what the reader must make of it. The serial and refresh are compared
// only when the status is found, so the zeros in the other rows state no expectation.
struct soa_case {
    const char* name;
    const char* text;  // null: no file
    held_soa_status status;
    uint32_t serial;
    uint32_t refresh;
};

TEST(HeldSoa, SerialOnlyFromTheZonesOwnSoa)
{
    // Each row that is found has a serial of its own, so a value taken from the wrong field shows.
    // In the first row 42 is the serial and 900 the refresh, the first and second numbers after
    // the two names.
    const soa_case cases[] = {
        {"one line", "example.org. 60 IN SOA ns. h. 42 900 300 7200 60\n", held_soa_status::found, 42, 900},
        {"relative owner under $ORIGIN", "$ORIGIN example.org.\n@ IN SOA ns h 43 901 300 7200 60\n",
         held_soa_status::found, 43, 901},
        {"owner relative to the zone", "$TTL 60\n@ IN SOA ns h 44 902 300 7200 60\n", held_soa_status::found, 44, 902},
        {"case of the owner", "EXAMPLE.Org. 60 IN SOA ns. h. 45 903 300 7200 60\n", held_soa_status::found, 45, 903},
        // An escaped ";" in MNAME is no comment: the serial is 46, not the refresh.
        {"escaped semicolon in mname", "example.org. 60 IN SOA ns\\;x.example.org. h. (\n 46 ; serial\n 900 300 7200 60 )\n",
         held_soa_status::found, 46, 900},
        {"parentheses over lines", "; head\nexample.org. 60 IN SOA ns. h. (\n  47\n  904 ; refresh\n  300 7200 60 )\n",
         held_soa_status::found, 47, 904},
        {"another zone's file", "example.net. 60 IN SOA ns. h. 99 900 300 7200 60\n", held_soa_status::other_owner, 0, 0},
        {"a subdomain's SOA", "sub.example.org. 60 IN SOA ns. h. 99 900 300 7200 60\n", held_soa_status::other_owner,
         0, 0},
        {"no file", nullptr, held_soa_status::no_file, 0, 0},
        {"first record not SOA", "example.org. 60 IN NS ns.\n", held_soa_status::unreadable, 0, 0},
        {"empty file", "", held_soa_status::unreadable, 0, 0},
        {"garbage", "this is no zone file\n", held_soa_status::unreadable, 0, 0},
    };
    // A world per row, so that a file put in by one row cannot be found by the next.
    for (const soa_case& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        // Null leaves the path out of the world, which must give no_file. An empty text is put in
        // as a file and must give unreadable.
        if (c.text != nullptr)
            w.files["/zones/z"] = c.text;
        const held_soa soa = held_soa_read("/zones/z", "example.org");
        // The scoped enums are cast so that a failure prints plain numbers, with the reader's
        // detail beside them.
        EXPECT_EQ(int(soa.status), int(c.status)) << c.name << ": " << soa.detail;
        if (c.status == held_soa_status::found) {
            EXPECT_EQ(soa.serial, c.serial) << c.name;
            EXPECT_EQ(soa.refresh, c.refresh) << c.name;
            // Retry and expire are the same in every row that is found, so they are written out
            // once.
            EXPECT_EQ(soa.retry, 300u) << c.name;
            EXPECT_EQ(soa.expire, 7200u) << c.name;
        }
    }
}

// A file that is there but cannot be read is said so, with the system's
// reason, not taken for a file without an SOA.
TEST(HeldSoa, ReadFailureGivesTheSystemsReason)
{
    for (const int error : {EMFILE, EACCES, EISDIR}) {
        fake_world w;
        fake_world_guard guard(w);
        w.files["/zones/z"] = "example.org. 60 IN SOA ns. h. 42 900 300 7200 60\n";
        // The text is the well-formed one that reads as serial 42 in the table above, so the error
        // alone decides the status.
        w.read_errors["/zones/z"] = error;
        const held_soa soa = held_soa_read("/zones/z", "example.org");
        EXPECT_EQ(int(soa.status), int(held_soa_status::cannot_read)) << error;
        EXPECT_EQ(soa.detail, std::strerror(error));
    }
}

TEST(HeldSoa, OtherOwnerIsNamed)
{
    fake_world w;
    fake_world_guard guard(w);
    w.files["/zones/z"] = "example.net. 60 IN SOA ns. h. 99 900 300 7200 60\n";
    // The detail is the owner as a full name with its final dot, though the zone was asked for
    // without one.
    EXPECT_EQ(held_soa_read("/zones/z", "example.org").detail, "example.net.");
}

}  // namespace
