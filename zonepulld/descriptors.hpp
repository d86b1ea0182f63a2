// How many descriptors the loop may spend on what: the zonepull children
// (each with its output pipe), the listener's TCP connections, and a
// reserve for the rest. Fitted once at start under RLIMIT_NOFILE, so that
// a start of many transfers does not fail with "Too many open files".
#pragma once

#include <cstddef>
#include <cstdint>

// What the loop holds besides children and connections: the standard
// three, the signal descriptor, the service manager's socket, one state,
// metrics, conf, key or zone file at a time, the pipe pair of a child
// being started, and what a library opens.
constexpr int64_t DESCRIPTOR_RESERVE = 32;
// A transfer's pipe, and the pipe of the reload (or control request) that
// follows it while the next transfer already runs.
constexpr int64_t DESCRIPTORS_PER_TRANSFER = 2;

struct descriptor_budget {
    uint32_t max_transfers;
    size_t listener_slots;  // TCP connections the listener may hold at once
};

// The limit that holds `transfers` transfers and `slots` connections
// beside `listening` open sockets.
int64_t descriptor_budget_need(size_t listening, size_t slots, uint32_t transfers);

// What fits under `limit`: the listener's slots first (up to `slots_wanted`,
// and at most half of what is left beside one transfer), then as many
// transfers as fit, up to `transfers_wanted`; at least one transfer
// whatever the limit.
descriptor_budget descriptor_budget_fit(int64_t limit, size_t listening, size_t slots_wanted,
                                        uint32_t transfers_wanted);
