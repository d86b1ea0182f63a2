// The agent against scripted servers: the SOA check, the transfer, and what a
// run leaves behind (exit status, the exact diagnostics, the zone file, no
// temporary file), one table row per scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dns_builder.hpp"
#include "script_server.hpp"
#include "test_files.hpp"

extern char** environ;

namespace {

const std::string ZONE = "sales.example";
const std::string OLD_ZONE_TEXT = "old zone\n";
constexpr int SERVER_LIFETIME_MS = 20000;
constexpr int RUN_LIMIT_SECONDS = 30;
constexpr unsigned TYPE_A = 1, TYPE_SOA = 6, TYPE_NULL = 10, TYPE_TXT = 16, TYPE_AXFR = 252;
constexpr unsigned FLAGS_AA = 0x8400;  // QR and AA

// ---- messages ---------------------------------------------------------------

dns_bytes soa_rr(const std::string& owner, uint32_t serial)
{
    return build_rr(build_name(owner), TYPE_SOA, 1, 300,
                    build_soa_rdata(build_name("ns." + ZONE), build_name("admin." + ZONE), serial,
                                    900, 600, 999, 300));
}

// An A record of host `label` in the zone; its address ends in `last`.
dns_bytes a_rr(const std::string& label, uint8_t last)
{
    return build_rr(build_name(label + "." + ZONE), TYPE_A, 1, 300, {192, 0, 2, last});
}

// An A record of `owner`, wherever it lies; its address ends in `last`.
dns_bytes a_rr_at(const std::string& owner, uint8_t last)
{
    return build_rr(build_name(owner), TYPE_A, 1, 300, {192, 0, 2, last});
}

dns_bytes question(unsigned qtype) { return build_question(build_name(ZONE), qtype, 1); }

dns_bytes soa_answer(uint32_t serial, unsigned flags = FLAGS_AA)
{
    return build_message(1, flags, {question(TYPE_SOA)}, {soa_rr(ZONE, serial)});
}

// One transfer message holding `records`.
dns_bytes xfr(std::vector<dns_bytes> records)
{
    return build_message(1, FLAGS_AA, {question(TYPE_AXFR)}, std::move(records));
}

// ---- scripts ----------------------------------------------------------------

// Answers the SOA query with `serial` and then waits for the agent to close.
connection_script answers_soa(uint32_t serial)
{
    return {read_query(), send_message(soa_answer(serial)), read_query()};
}

// Answers the SOA query and sends the zone: SOA, one A record per label, SOA.
connection_script serves_zone(uint32_t serial, const std::vector<std::string>& labels)
{
    connection_script script{read_query(), send_message(soa_answer(serial)), read_query(),
                             send_message(xfr({soa_rr(ZONE, serial)}))};
    uint8_t last = 1;
    for (const std::string& label : labels)
        script.push_back(send_message(xfr({a_rr(label, last++)})));
    script.push_back(send_message(xfr({soa_rr(ZONE, serial)})));
    script.push_back(read_query());  // until the agent closes
    return script;
}

// Answers the SOA query with `serial` and sends `records`, one a message.
connection_script transfer_from(uint32_t serial, const std::vector<dns_bytes>& records)
{
    connection_script script{read_query(), send_message(soa_answer(serial)), read_query()};
    for (const dns_bytes& record : records)
        script.push_back(send_message(xfr({record})));
    return script;
}

// The framed message without its first byte (sent on its own before).
dns_bytes frame_after_first_byte(const dns_bytes& message)
{
    const dns_bytes frame = tcp_frame(message);
    return dns_bytes(frame.begin() + 1, frame.end());
}

connection_script then(connection_script script, std::vector<script_step> more)
{
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

// ---- expected zone file text ------------------------------------------------

std::string soa_text(uint32_t serial)
{
    return "$ORIGIN example.\nsales\t\tIN\tSOA\tns.sales.example. admin.sales.example. (\n\t\t" +
           std::to_string(serial) + " 900 600 999 300 )\n";
}

// The file for an SOA and A records of the labels, addresses from .1 on.
std::string zone_text(uint32_t serial, const std::vector<std::string>& labels)
{
    std::string text = soa_text(serial);
    if (!labels.empty())
        text += "$ORIGIN sales.example.\n";
    int last = 1;
    for (const std::string& label : labels)
        text += label + "\t\tIN\tA\t192.0.2." + std::to_string(last++) + "\n";
    return text;
}

// ---- running the agent ------------------------------------------------------

struct run_result {
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
    std::string result_line;  // what came on descriptor 3, when it was a pipe
};

// What a run gets besides its arguments: a pipe as descriptor 3, the value
// of ZONEPULL_RESULT_FD (null: unset), other ZONEPULL_* settings, and a
// bound on the size of the files it writes (0: none).
struct run_extras {
    bool result_pipe = false;
    const char* result_fd = nullptr;
    std::vector<std::string> settings;
    long file_size_limit = 0;
};

// Runs the agent with `args`, ETC at `dir`, ZONEPULL_TIMEOUT and
// ZONEPULL_AXFR_MULTI as given (null: not set), its output in files of `dir`.
// Killed after RUN_LIMIT_SECONDS.
run_result run_zonepull(const std::vector<std::string>& args, const std::string& dir,
                        const char* timeout, const char* multi, const run_extras& extras = {})
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "ETC=", 4) != 0 && strncmp(*e, "TMP=", 4) != 0 &&
            strncmp(*e, "ZONEPULL_TIMEOUT=", 17) != 0 &&
            strncmp(*e, "ZONEPULL_AXFR_MULTI=", 20) != 0)
            env_text.emplace_back(*e);
    }
    env_text.push_back("ETC=" + dir);
    if (timeout != nullptr)
        env_text.push_back(std::string("ZONEPULL_TIMEOUT=") + timeout);
    if (multi != nullptr)
        env_text.push_back(std::string("ZONEPULL_AXFR_MULTI=") + multi);
    if (extras.result_fd != nullptr)
        env_text.push_back(std::string("ZONEPULL_RESULT_FD=") + extras.result_fd);
    env_text.insert(env_text.end(), extras.settings.begin(), extras.settings.end());
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{ZONEPULL_PROGRAM};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = dir + "/stdout.txt", err_path = dir + "/stderr.txt";

    int result_fds[2] = {-1, -1};
    if (extras.result_pipe && pipe2(result_fds, O_CLOEXEC) != 0)
        return run_result{};
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(125);
        if (extras.result_pipe && dup2(result_fds[1], 3) < 0)
            _exit(125);
        if (extras.file_size_limit > 0) {
            // A write past the bound then fails with EFBIG, for root too.
            const rlimit bound{rlim_t(extras.file_size_limit), rlim_t(extras.file_size_limit)};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &bound) != 0)
                _exit(125);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }
    if (extras.result_pipe)
        close(result_fds[1]);
    run_result result;
    if (child < 0)
        return result;
    int wait_status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(RUN_LIMIT_SECONDS);
    for (;;) {
        const pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > limit) {
            kill(child, SIGKILL);
            waitpid(child, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exited = WIFEXITED(wait_status);
    result.status = result.exited ? WEXITSTATUS(wait_status) : -1;
    result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    if (extras.result_pipe) {
        fcntl(result_fds[0], F_SETFL, O_NONBLOCK);
        char chunk[4096];
        for (ssize_t n; (n = read(result_fds[0], chunk, sizeof chunk)) > 0;)
            result.result_line.append(chunk, size_t(n));
        close(result_fds[0]);
    }
    return result;
}

// Temporary zone files (NSXX...) left in `dir`.
std::vector<std::string> temp_files_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (strncmp(entry->d_name, "NSXX", 4) == 0)
                names.emplace_back(entry->d_name);
        }
        closedir(d);
    }
    return names;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A private directory with the zone file, removed with all it holds.
class agent_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zp_transfer_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        zone_file = dir + "/sales.example.db";
        write_file(zone_file, OLD_ZONE_TEXT);
    }

    void TearDown() override
    {
        stop_scripts(servers);
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* entry = readdir(d)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    unlink((dir + "/" + entry->d_name).c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }

    // Starts the servers and runs the agent against all of them, in order.
    // Server i listens on addresses[i], or on 127.0.0.(i+1) when the list
    // has no entry for it; `full_queue` servers (of no scripts) get a full
    // listen queue.
    run_result run(std::vector<std::vector<connection_script>> scripts,
                   std::vector<std::string> options, const char* timeout = "1",
                   const std::string& zone = ZONE, const char* multi = nullptr,
                   const std::vector<std::string>& addresses = {},
                   const std::vector<size_t>& full_queue = {})
    {
        const size_t count = scripts.size();
        EXPECT_TRUE(start_scripts(servers, std::move(scripts), SERVER_LIFETIME_MS, addresses));
        for (const size_t index : full_queue)
            EXPECT_TRUE(fill_listen_queue(servers, index)) << "server " << index + 1;
        std::vector<std::string> args{"-z", zone, "-f", zone_file, "-p",
                                      std::to_string(servers.port)};
        args.insert(args.end(), options.begin(), options.end());
        for (size_t i = 0; i < count; ++i)
            args.push_back(servers.servers[i].address);
        run_result result = run_zonepull(args, dir, timeout, multi, extras);
        stop_scripts(servers);
        return result;
    }

    run_extras extras;  // for the runs of run()

    // The expected diagnostics with {G} (the entry's lines and getzone's
    // first), {PORT} and {FILE} filled in.
    std::string expand(const std::string& text, size_t server_count) const
    {
        const std::string start = "zone found (2): '" + ZONE + "', source = " + zone_file +
                                  "\n (addrcnt) = " + std::to_string(server_count) +
                                  "\ngetzone() " + ZONE + "\n";
        return replace_all(replace_all(replace_all(text, "{G}", start), "{PORT}",
                                       std::to_string(servers.port)),
                           "{FILE}", zone_file);
    }

    std::string dir;
    std::string zone_file;
    script_group servers;
};

// The query's type when it is a well-formed query for the zone, class IN,
// recursion not desired, one question; 0 otherwise.
unsigned query_type(const dns_bytes& query)
{
    const dns_bytes name = build_name(ZONE);
    const size_t question_end = DNS_HEADER_SIZE + name.size() + 4;
    if (query.size() != question_end || (query[2] & 0x01) != 0 || (query[2] & 0x78) != 0 ||
        query[4] != 0 || query[5] != 1 || query[6] != 0 || query[7] != 0)
        return 0;
    if (!std::equal(name.begin(), name.end(), query.begin() + DNS_HEADER_SIZE))
        return 0;
    const size_t at = DNS_HEADER_SIZE + name.size();
    const unsigned qclass = unsigned(query[at + 2] << 8 | query[at + 3]);
    return qclass == 1 ? unsigned(query[at] << 8 | query[at + 1]) : 0;
}

// ---- the scenarios ----------------------------------------------------------

struct scenario {
    std::string name;
    std::vector<std::vector<connection_script>> servers;  // per address, per connection
    std::vector<std::string> options;
    int status;
    std::string diagnostics;  // the whole standard error text, see expand()
    std::string zone_after;   // the zone file afterwards; empty: as it was
    // Per server: the query types read on its first connection (no entry:
    // the server was not reached).
    std::vector<std::vector<unsigned>> queries;
    const char* timeout = "1";
    std::string zone = ZONE;
    const char* multi = nullptr;  // ZONEPULL_AXFR_MULTI; null: not set
    std::vector<std::string> addresses{};  // per server; none: 127.0.0.(i+1)
};

const dns_bytes NO_RECORDS_ANSWER =
    build_message(1, FLAGS_AA, {question(TYPE_SOA)}, {});
const dns_bytes AUTHORITY_ONLY_ANSWER =
    join_bytes({build_header(1, FLAGS_AA, 1, 0, 1, 0), question(TYPE_SOA), soa_rr(ZONE, 5)});

// An SOA answer of exactly 1500 bytes: the SOA, then a NULL record as filler.
dns_bytes soa_answer_of_1500(uint32_t serial)
{
    dns_bytes head =
        join_bytes({build_header(1, FLAGS_AA, 1, 1, 0, 1), question(TYPE_SOA), soa_rr(ZONE, serial)});
    const size_t filler = 1500 - head.size() - (1 + 10);
    return join_bytes({head, build_rr(build_name(""), TYPE_NULL, 1, 0, dns_bytes(filler, 0x5a))});
}

// A TXT record of eight strings of 250 letters: a transfer message of more
// than 2000 bytes.
dns_bytes long_txt_rr()
{
    dns_bytes rdata;
    for (int i = 0; i < 8; ++i)
        put_bytes(rdata, build_string(std::string(250, char('a' + i))));
    return build_rr(build_name("txt." + ZONE), TYPE_TXT, 1, 300, rdata);
}

std::string long_txt_text()
{
    std::string text = "txt\t\tIN\tTXT\t\"";
    for (int i = 0; i < 8; ++i)
        text += std::string(250, char('a' + i));
    return text + "\"\n";
}

// A TXT record of nine strings of 255 letters: 2304 bytes of RDATA, more
// than the default writer's 2048.
dns_bytes nine_string_txt_rr()
{
    dns_bytes rdata;
    for (int i = 0; i < 9; ++i)
        put_bytes(rdata, build_string(std::string(255, char('a' + i))));
    return build_rr(build_name("big." + ZONE), TYPE_TXT, 1, 300, rdata);
}

// The offset of a transfer message's record, and the length of an A record.
const int RECORD_OFFSET = int(DNS_HEADER_SIZE + question(TYPE_AXFR).size());
const int A_RECORD_LENGTH = int(a_rr("ns", 1).size());

const std::string LONG_LABEL_ZONE = std::string(64, 'x') + ".example";

// A message of length 0 before the closing SOA record ends the attempt in
// error wherever it comes: the zone so far is part of one at most. Alone,
// the old zone file stays; a later server still serves.
std::vector<scenario> zero_length_scenarios()
{
    const std::string failed =
        "{G}connecting to server #1 127.0.0.1, {PORT}\nneed update, serial 6\n"
        "message of length 0 before the closing SOA from 127.0.0.1, zone sales.example\n"
        "error receiving zone transfer\n";
    const std::vector<unsigned> soa_then_axfr{TYPE_SOA, TYPE_AXFR};
    struct position {
        const char* name;
        std::vector<dns_bytes> records;  // sent before the length 0
    };
    const position positions[] = {
        {"first", {}},
        {"midway", {soa_rr(ZONE, 6), a_rr("ns", 1)}},
        {"right_before_the_closing_soa", {soa_rr(ZONE, 6), a_rr("ns", 1), a_rr("www", 2)}},
    };
    std::vector<scenario> rows;
    for (const position& p : positions) {
        const connection_script cut = then(transfer_from(6, p.records), {send_zero(), read_query()});
        rows.push_back({std::string("length_0_") + p.name + "_fails", {{cut}},
                        {"-s", "5", "-d", "2"}, 2, failed, "", {soa_then_axfr}});
        rows.push_back({std::string("length_0_") + p.name + "_then_the_next_server_serves",
                        {{cut}, {serves_zone(6, {"mail"})}}, {"-s", "5", "-d", "2"}, 1,
                        failed + "connecting to server #2 127.0.0.2, {PORT}\n"
                                 "need update, serial 6\nSOA, serial 6\n",
                        zone_text(6, {"mail"}), {soa_then_axfr, soa_then_axfr}});
    }
    return rows;
}

std::vector<scenario> scenarios()
{
    const std::vector<connection_script> refuses{};  // bound, not listening
    const connection_script zero_length{read_query(), send_zero(), read_query()};
    const std::string bad_aa =
        "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 0, aa 0, "
        "ancount 1, aucount 0\n";
    const std::string bad_empty =
        "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 0, aa 1, "
        "ancount 0, aucount 0\n";
    const std::string bad_servfail =
        "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 2, aa 0, "
        "ancount 1, aucount 0\n";
    const std::vector<unsigned> soa_then_axfr{TYPE_SOA, TYPE_AXFR};
    const std::string connect1 = "connecting to server #1 127.0.0.1, {PORT}\n";
    const std::string connect2 = "connecting to server #2 127.0.0.2, {PORT}\n";
    const std::string too_long =
        "zonepull: zone sales.example: record big.sales.example TXT of 2304 bytes from 127.0.0.1 "
        "is longer than the 2048 bytes the default profile writes; ZONEPULL_PROFILE=modern writes "
        "it\n";

    std::vector<scenario> table = {
        {"up_to_date_on_equal_serial", {{answers_soa(5)}}, {"-s", "5", "-d", "1"}, 0,
         "{G}zone up-to-date, serial 5\n", "", {{TYPE_SOA}}},
        {"serial_1_is_not_newer_than_4294967295", {{answers_soa(1)}},
         {"-s", "4294967295", "-d", "1"}, 0, "{G}zone up-to-date, serial 1\n", "", {{TYPE_SOA}}},
        {"serial_0_always_fetches", {{serves_zone(0, {"ns"})}}, {"-d", "1"}, 1,
         "{G}need update, serial 0\n", zone_text(0, {"ns"}), {soa_then_axfr}},
        {"serial_4294967295_is_newer_than_5", {{serves_zone(4294967295u, {"ns", "www"})}},
         {"-s", "5", "-d", "1"}, 1, "{G}need update, serial -1\n",
         zone_text(4294967295u, {"ns", "www"}), {soa_then_axfr}},
        {"first_refuses_second_up_to_date", {refuses, {answers_soa(5)}},
         {"-s", "5", "-d", "2"}, 0,
         "{G}" + connect1 + "connect failed, Connection refused\n" + connect2 +
             "zone up-to-date, serial 5\n",
         "", {{}, {TYPE_SOA}}},
        {"only_server_refuses", {refuses}, {"-s", "5"}, 2, "", "", {{}}},
        {"soa_answer_of_length_0", {{zero_length}}, {"-s", "5", "-d", "1"}, 3, "{G}", "",
         {{TYPE_SOA}}},
        {"first_refuses_second_sends_length_0", {refuses, {zero_length}}, {"-s", "5"}, 3, "",
         "", {{}, {TYPE_SOA}}},
        {"aa_clear_written_twice_at_debug_1",
         {{{read_query(), send_message(soa_answer(5, 0x8000)), read_query()}}},
         {"-s", "5", "-d", "1"}, 2, "{G}" + bad_aa + bad_aa, "", {{TYPE_SOA}}},
        {"rcode_3_never_written_with_q_at_debug_0",
         {{{read_query(), send_message(soa_answer(5, 0x8403)), read_query()}}},
         {"-s", "5", "-q"}, 2, "", "", {{TYPE_SOA}}},
        // An error RCODE gets one more line, at every level unless -q.
        {"soa_refused_names_the_rcode",
         {{{read_query(), send_message(soa_answer(5, 0x8405)), read_query()}}}, {"-s", "5"}, 2,
         "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 5, aa 1, "
         "ancount 1, aucount 0\nrcode REFUSED to SOA query from 127.0.0.1, zone sales.example\n",
         "", {{TYPE_SOA}}},
        {"soa_servfail_names_the_rcode_once_at_debug_1",
         {{{read_query(), send_message(soa_answer(5, 0x8002)), read_query()}}},
         {"-s", "5", "-d", "1"}, 2,
         "{G}" + bad_servfail + bad_servfail +
             "rcode SERVFAIL to SOA query from 127.0.0.1, zone sales.example\n",
         "", {{TYPE_SOA}}},
        {"transfer_notauth_names_the_rcode_and_the_next_server_serves",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(build_message(1, 0x8009, {question(TYPE_AXFR)}, {})), read_query()}},
          {serves_zone(6, {"ns"})}},
         {"-s", "5"}, 1,
         "record too short from 127.0.0.1, zone sales.example\n"
         "rcode NOTAUTH to AXFR query from 127.0.0.1, zone sales.example\n",
         zone_text(6, {"ns"}), {soa_then_axfr, soa_then_axfr}},
        {"transfer_notauth_quiet_with_q",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(build_message(1, 0x8009, {question(TYPE_AXFR)}, {})), read_query()}}},
         {"-s", "5", "-q"}, 2, "", "", {soa_then_axfr}},
        // Records in a message with an error RCODE are not taken, not even
        // a closing SOA record.
        {"closing_soa_with_notimp_fails_the_transfer",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({a_rr("ns", 1)})),
            send_message(build_message(1, 0x8404, {question(TYPE_AXFR)}, {soa_rr(ZONE, 6)})),
            read_query()}}},
         {"-s", "5", "-d", "2"}, 2,
         "{G}" + connect1 + "need update, serial 6\nSOA, serial 6\n"
         "rcode NOTIMP to AXFR query from 127.0.0.1, zone sales.example\n"
         "error receiving zone transfer\n",
         "", {soa_then_axfr}},
        {"no_answer_no_authority_written_once_at_debug_0",
         {{{read_query(), send_message(NO_RECORDS_ANSWER), read_query()}}}, {"-s", "5"}, 2,
         bad_empty, "", {{TYPE_SOA}}},
        // The header bytes that a 6-byte answer lacks are the query's, still
        // in the buffer: no records.
        {"soa_answer_of_6_bytes_is_a_bad_response",
         {{{read_query(), send_message({0, 1, 0x84, 0, 0, 1}), read_query()}}}, {"-s", "5"}, 2,
         bad_empty, "", {{TYPE_SOA}}},
        {"authority_record_only_is_accepted",
         {{{read_query(), send_message(AUTHORITY_ONLY_ANSWER), read_query()}}},
         {"-s", "5", "-d", "1"}, 0, "{G}zone up-to-date, serial 5\n", "", {{TYPE_SOA}}},
        {"soa_answer_too_short",
         {{{read_query(), send_message(join_bytes({build_header(1, FLAGS_AA, 1, 1), {0, 6}})),
            read_query()}}},
         {"-s", "5", "-d", "1"}, 2,
         "{G}malformed SOA from 127.0.0.1, zone sales.example: too short\n"
         "malformed SOA from 127.0.0.1: too short\n",
         "", {{TYPE_SOA}}},
        {"soa_query_cannot_be_built", {{answers_soa(5)}, {answers_soa(5)}}, {"-s", "5"}, 3,
         "zone " + LONG_LABEL_ZONE + ": res_mkquery T_SOA failed", "", {{}}, "1",
         LONG_LABEL_ZONE},
        {"soa_answer_of_1500_bytes_then_transfer",
         {{then({read_query(), send_message(soa_answer_of_1500(6)), read_query(),
                 send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({a_rr("ns", 1)})),
                 send_message(xfr({soa_rr(ZONE, 6)}))},
                {read_query()})}},
         {"-s", "5"}, 1, "", zone_text(6, {"ns"}), {soa_then_axfr}},
        {"transfer_message_longer_than_the_buffer",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({long_txt_rr()})),
            send_message(xfr({soa_rr(ZONE, 6)})), read_query()}}},
         {"-s", "5"}, 1, "", soa_text(6) + "$ORIGIN sales.example.\n" + long_txt_text(),
         {soa_then_axfr}},
        {"record_too_short",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(dns_bytes(11, 0)), read_query()}}},
         {"-s", "5", "-d", "1"}, 2,
         "{G}need update, serial 6\nrecord too short from 127.0.0.1, zone sales.example\n"
         "record too short from 127.0.0.1\n",
         "", {soa_then_axfr}},
        // A record too long for the default writer is named at every level
        // unless -q; the attempt fails and the next server is asked.
        {"record_longer_than_the_default_writer_takes",
         {{then(transfer_from(6, {soa_rr(ZONE, 6), nine_string_txt_rr()}), {read_query()})}},
         {"-s", "5"}, 2, too_long, "", {soa_then_axfr}},
        {"record_longer_than_the_default_writer_takes_then_the_next_server",
         {{then(transfer_from(6, {soa_rr(ZONE, 6), nine_string_txt_rr()}), {read_query()})},
          {serves_zone(6, {"mail"})}},
         {"-s", "5", "-d", "1"}, 1,
         "{G}need update, serial 6\nupdate type 16: 2304 bytes is too much data\n"
         "getzone: print_update failed (" + std::to_string(RECORD_OFFSET) + ", -1)\n" + too_long +
             "need update, serial 6\n",
         zone_text(6, {"mail"}), {soa_then_axfr, soa_then_axfr}},
        {"record_longer_than_the_default_writer_takes_quiet",
         {{then(transfer_from(6, {soa_rr(ZONE, 6), nine_string_txt_rr()}), {read_query()})}},
         {"-s", "5", "-q"}, 2, "", "", {soa_then_axfr}},
        {"opening_soa_of_another_zone_fails",
         {{then(transfer_from(6, {soa_rr("other.org", 6), a_rr("ns", 1), soa_rr("other.org", 6)}),
                {read_query()})},
          {serves_zone(6, {"mail"})}},
         {"-s", "5", "-d", "2"}, 1,
         "{G}" + connect1 + "need update, serial 6\nopening SOA for other.org from 127.0.0.1, "
         "zone sales.example\nerror receiving zone transfer\n" + connect2 +
             "need update, serial 6\nSOA, serial 6\n",
         zone_text(6, {"mail"}), {soa_then_axfr, soa_then_axfr}},
        {"opening_soa_of_a_zone_below_fails_quietly_with_q",
         {{then(transfer_from(6, {soa_rr("child." + ZONE, 6)}), {read_query()})}},
         {"-s", "5", "-q"}, 2, "", "", {soa_then_axfr}},
        {"opening_soa_owner_in_other_letter_case",
         {{then(transfer_from(6, {soa_rr("SALES.example", 6), a_rr("ns", 1), soa_rr(ZONE, 6)}),
                {read_query()})}},
         {"-s", "5"}, 1, "", replace_all(zone_text(6, {"ns"}), "\nsales\t", "\nSALES\t"),
         {soa_then_axfr}},
        // Records of other zones are not written, whatever their type; names
        // that only end in the zone's text are not below it.
        {"records_outside_the_zone_are_counted_not_written",
         {{then(transfer_from(6, {soa_rr(ZONE, 6), a_rr("ns", 1), a_rr_at("www.other.org", 9),
                                  soa_rr("other.org", 7), a_rr_at("xsales.example", 9),
                                  build_rr(build_name_labels({"a.sales", "example"}), TYPE_A, 1,
                                           300, {192, 0, 2, 9}),
                                  a_rr("www.child", 2), soa_rr(ZONE, 6)}),
                {read_query()})}},
         {"-s", "5", "-d", "2"}, 1,
         "{G}" + connect1 + "need update, serial 6\nextraneous SOA for other.org\nSOA, serial 6\n"
         "zonepull: zone sales.example: 4 records from 127.0.0.1 outside the zone not written\n",
         zone_text(6, {"ns"}) + "$ORIGIN child.sales.example.\nwww\t\tIN\tA\t192.0.2.2\n",
         {soa_then_axfr}},
        {"one_record_outside_the_zone_not_counted_with_q",
         {{then(transfer_from(6, {soa_rr(ZONE, 6), a_rr_at("www.other.org", 9), soa_rr(ZONE, 6)}),
                {read_query()})}},
         {"-s", "5", "-q"}, 1, "", soa_text(6), {soa_then_axfr}},
        {"one_record_outside_the_zone",
         {{then(transfer_from(6, {soa_rr(ZONE, 6), a_rr_at("www.other.org", 9), soa_rr(ZONE, 6)}),
                {read_query()})}},
         {"-s", "5"}, 1,
         "zonepull: zone sales.example: 1 record from 127.0.0.1 outside the zone not written\n",
         soa_text(6), {soa_then_axfr}},
        // A TTL with its top bit set means 0 (RFC 2181).
        {"ttl_with_its_top_bit_set_is_written_as_0",
         {{then(transfer_from(6, {soa_rr(ZONE, 6),
                                  build_rr(build_name("ns." + ZONE), TYPE_A, 1, 0x80000001u,
                                           {192, 0, 2, 1}),
                                  soa_rr(ZONE, 6)}),
                {read_query()})}},
         {"-s", "5"}, 1, "", soa_text(6) + "$ORIGIN sales.example.\nns\t0\tIN\tA\t192.0.2.1\n",
         {soa_then_axfr}},
        {"extraneous_soa_is_passed_over",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({a_rr("ns", 1)})),
            send_message(xfr({soa_rr("child." + ZONE, 9)})),
            send_message(xfr({a_rr("www", 2)})), send_message(xfr({soa_rr(ZONE, 6)})),
            read_query()}}},
         {"-s", "5", "-d", "2"}, 1,
         "{G}" + connect1 +
             "need update, serial 6\nextraneous SOA for child.sales.example\nSOA, serial 6\n",
         zone_text(6, {"ns", "www"}), {soa_then_axfr}},
        {"closing_soa_owner_in_other_letter_case",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({a_rr("ns", 1)})),
            send_message(xfr({soa_rr("SALES.Example", 6)})), read_query()}}},
         {"-s", "5", "-d", "2"}, 1, "{G}" + connect1 + "need update, serial 6\nSOA, serial 6\n",
         zone_text(6, {"ns"}), {soa_then_axfr}},
        {"serial_change_restarts_with_a_shorter_copy",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({a_rr("ns", 1)})),
            send_message(xfr({a_rr("www", 2)})), send_message(xfr({a_rr("mail", 3)})),
            send_message(xfr({soa_rr(ZONE, 7)})), read_query(),
            send_message(xfr({soa_rr(ZONE, 7)})), send_message(xfr({a_rr("ns", 1)})),
            send_message(xfr({soa_rr(ZONE, 7)})), read_query()}}},
         {"-s", "5", "-d", "1"}, 1, "{G}need update, serial 6\nserial changed, restart\n",
         zone_text(7, {"ns"}), {{TYPE_SOA, TYPE_AXFR, TYPE_AXFR}}},
        {"first_breaks_off_second_completes",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_message(xfr({a_rr("ns", 1)})),
            send_message(xfr({a_rr("www", 2)})), close_now()}},
          {serves_zone(6, {"mail"})}},
         {"-s", "5", "-d", "1"}, 1, "{G}need update, serial 6\nneed update, serial 6\n",
         zone_text(6, {"mail"}), {soa_then_axfr, soa_then_axfr}},
        {"server_closes_in_the_middle_of_a_message",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), send_raw({0, 40, 1, 2, 3, 4, 5, 6, 7, 8}),
            close_now()}}},
         {"-s", "5", "-d", "2"}, 2,
         "{G}" + connect1 + "need update, serial 6\nrecv failed\nerror receiving zone transfer\n",
         "", {soa_then_axfr}},
        // The length comes in two pieces, so the length read takes two receives.
        {"before_setitimer_at_debug_11",
         {{{read_query(), send_raw({0}), pause_ms(300),
            send_raw(frame_after_first_byte(soa_answer(5))),
            read_query()}}},
         {"-s", "5", "-d", "11"}, 0,
         "{G}" + connect1 + "Before setitimer\nBefore recv(l = 31)\nBefore setitimer\n"
         "Before recv(l = 1)\nlen = " + std::to_string(soa_answer(5).size()) +
             "\nzone up-to-date, serial 5\n",
         "", {{TYPE_SOA}}},
        {"no_before_setitimer_at_debug_10",
         {{{read_query(), send_raw({0}), pause_ms(300),
            send_raw(frame_after_first_byte(soa_answer(5))),
            read_query()}}},
         {"-s", "5", "-d", "10"}, 0,
         "{G}" + connect1 + "len = " + std::to_string(soa_answer(5).size()) +
             "\nzone up-to-date, serial 5\n",
         "", {{TYPE_SOA}}},
        {"silent_server_ends_by_the_time_out",
         {{{read_query(), pause_ms(6000), close_now()}}}, {"-s", "5", "-d", "11"}, 2,
         "{G}" + connect1 +
             "Before setitimer\nBefore recv(l = 31)\nbad recv->-1, sock_errno= 10004, "
             "read_interrupt=1\n",
         "", {{TYPE_SOA}}},
        {"time_out_text_not_a_number_keeps_the_default",
         {{{read_query(), pause_ms(2500), send_message(soa_answer(5)), read_query()}}},
         {"-s", "5"}, 0,
         "zonepull: ZONEPULL_TIMEOUT: unknown value \"1x\"; the default, 120 seconds, is used\n",
         "", {{TYPE_SOA}}, "1x"},
        {"silent_transfer_ends_by_the_time_out_and_the_next_server_serves",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6)})), pause_ms(6000)}},
          {serves_zone(6, {"ns"})}},
         {"-s", "5", "-d", "2"}, 1,
         "{G}" + connect1 + "need update, serial 6\nrecv failed: n= -1, sock_errno = 10004\n"
         "error receiving zone transfer\n" + connect2 + "need update, serial 6\nSOA, serial 6\n",
         zone_text(6, {"ns"}), {soa_then_axfr, soa_then_axfr}},
    };
    for (const scenario& row : zero_length_scenarios())
        table.push_back(row);
    return table;
}

// ---- many records per message ------------------------------------------------

// A TXT record of `label` whose RDATA is `size` bytes: character-strings of
// up to 255 copies of `letter`.
dns_bytes txt_rr(const std::string& label, size_t size, char letter)
{
    dns_bytes rdata;
    while (rdata.size() < size) {
        const size_t piece = std::min<size_t>(255, size - rdata.size() - 1);
        put_bytes(rdata, build_string(std::string(piece, letter)));
    }
    return build_rr(build_name(label + "." + ZONE), TYPE_TXT, 1, 300, rdata);
}

// The line the writer makes of txt_rr(label, size, letter).
std::string txt_line(const std::string& label, size_t size, char letter)
{
    const size_t letters = size - (size + 255) / 256;  // less one length byte per string
    return label + "\t\tIN\tTXT\t\"" + std::string(letters, letter) + "\"\n";
}

// A transfer message of exactly 65535 bytes, the most a length can announce:
// the opening SOA record and TXT records of up to 2000 bytes of RDATA. Its
// zone file text goes to `text`.
dns_bytes largest_transfer_message(uint32_t serial, std::string& text)
{
    constexpr size_t LARGEST = 65535, FULL = 2000;
    std::vector<dns_bytes> records{soa_rr(ZONE, serial)};
    size_t size = xfr(records).size();
    text = soa_text(serial) + "$ORIGIN sales.example.\n";
    for (int i = 0; size < LARGEST; ++i) {
        const std::string label = "t" + std::to_string(10 + i);  // all of one length
        const char letter = char('a' + i % 26);
        const size_t overhead = build_name(label + "." + ZONE).size() + 10;
        const size_t left = LARGEST - size;
        // A full record only when a whole record still fits behind it.
        const size_t rdata = left >= 2 * overhead + FULL + 1 ? FULL : left - overhead;
        records.push_back(txt_rr(label, rdata, letter));
        text += txt_line(label, rdata, letter);
        size += overhead + rdata;
    }
    return xfr(records);
}

// The one-record table again, with ZONEPULL_AXFR_MULTI set to `value`.
std::vector<scenario> with_multi(std::vector<scenario> table, const char* value)
{
    for (scenario& s : table)
        s.multi = value;
    return table;
}

const int NS_LENGTH = int(a_rr("ns", 1).size()), WWW_LENGTH = int(a_rr("www", 2).size());

// An A record whose owner is a compression pointer to `offset`.
dns_bytes pointer_a_rr(int offset, uint8_t last)
{
    return build_rr(build_name_pointer("", unsigned(offset)), TYPE_A, 1, 300, {192, 0, 2, last});
}
// Where www.other.org lies in records_of_one_owner_by_pointers.
const int OTHER_OFFSET = RECORD_OFFSET + WWW_LENGTH + 2 * int(pointer_a_rr(0, 0).size());

// A NULL record whose RDLENGTH claims 40 bytes where 10 follow: the writer
// counts it by RDLENGTH, past the end of the message.
const dns_bytes NULL_RR_PAST_THE_END =
    build_rr_rdlength(build_name("junk." + ZONE), TYPE_NULL, 1, 0, 40, dns_bytes(10, 0));

// A NOTAUTH answer to the AXFR query: the question and nothing else.
const dns_bytes REFUSAL = build_message(1, 0x8009, {question(TYPE_AXFR)}, {});

// Scenarios whose messages hold other than one record, and so depend on
// ZONEPULL_AXFR_MULTI.
std::vector<scenario> mode_scenarios()
{
    const std::vector<unsigned> soa_then_axfr{TYPE_SOA, TYPE_AXFR};
    const connection_script opening{read_query(), send_message(soa_answer(6)), read_query(),
                                    send_message(xfr({soa_rr(ZONE, 6)}))};
    const std::string need = "{G}need update, serial 6\n";
    const std::string short_lines = "record too short from 127.0.0.1, zone sales.example\n"
                                    "record too short from 127.0.0.1\n";
    auto print_update = [](int offset, int result) {
        return "getzone: print_update failed (" + std::to_string(offset) + ", " +
               std::to_string(result) + ")\n";
    };
    // A packed message is named at every debug level unless -q, with the
    // settings that take it; -d 1 adds the print_update line before it.
    const std::string packed_line = "zonepull: zone sales.example: 2 records in one message from "
                                    "127.0.0.1; ZONEPULL_PROFILE=modern or ZONEPULL_AXFR_MULTI=1 "
                                    "takes them\n";
    const std::string two_records_fail =
        need + print_update(RECORD_OFFSET, A_RECORD_LENGTH) + packed_line;
    const connection_script two_records =
        then(opening, {send_message(xfr({a_rr("ns", 1), a_rr("www", 2)})), read_query()});
    std::string largest_text;
    const dns_bytes largest = largest_transfer_message(6, largest_text);
    const std::vector<std::string> d1{"-s", "5", "-d", "1"};

    // Without the variable, with an "off" word, or with a value it does not
    // know (said on stderr): one record a message.
    const std::string maybe_line =
        "zonepull: ZONEPULL_AXFR_MULTI: unknown value \"maybe\"; taken as off\n";
    std::vector<scenario> table = {
        {"two_records_in_one_message", {{two_records}}, d1, 2, two_records_fail, "",
         {soa_then_axfr}},
        {"two_records_in_one_message_with_maybe", {{two_records}}, d1, 2,
         "{G}" + maybe_line + two_records_fail.substr(3), "", {soa_then_axfr}, "1", ZONE, "maybe"},
        {"two_records_in_one_message_with_0", {{two_records}}, d1, 2, two_records_fail, "",
         {soa_then_axfr}, "1", ZONE, "0"},
        {"two_records_in_one_message_with_Off", {{two_records}}, d1, 2, two_records_fail, "",
         {soa_then_axfr}, "1", ZONE, "Off"},
        {"two_records_in_one_message_at_debug_0", {{two_records}}, {"-s", "5"}, 2, packed_line, "",
         {soa_then_axfr}},
        {"two_records_in_one_message_quiet", {{two_records}}, {"-s", "5", "-q"}, 2, "", "",
         {soa_then_axfr}},
    };
    const std::vector<scenario> multi = with_multi({
        {"three_records_in_a_message",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6), a_rr("ns", 1), a_rr("www", 2)})),
            send_message(xfr({a_rr("mail", 3), soa_rr(ZONE, 6)})), read_query()}}},
         d1, 1, need, zone_text(6, {"ns", "www", "mail"}), {soa_then_axfr}},
        // Owners that are the same pointer one after another, inside the
        // zone and outside it, and a pointer back to the first owner.
        {"records_of_one_owner_by_pointers",
         {{then(opening,
                {send_message(xfr({a_rr("www", 1), pointer_a_rr(RECORD_OFFSET, 2),
                                   pointer_a_rr(RECORD_OFFSET, 3), a_rr_at("www.other.org", 9),
                                   pointer_a_rr(OTHER_OFFSET, 9), pointer_a_rr(OTHER_OFFSET, 9),
                                   pointer_a_rr(RECORD_OFFSET, 4), soa_rr(ZONE, 6)})),
                 read_query()})}},
         d1, 1,
         need + "zonepull: zone sales.example: 3 records from 127.0.0.1 outside the zone not "
                "written\n",
         zone_text(6, {"www"}) + "\t\tIN\tA\t192.0.2.2\n\t\tIN\tA\t192.0.2.3\n"
                                 "\t\tIN\tA\t192.0.2.4\n",
         {soa_then_axfr}},
        {"record_runs_past_the_end",
         {{then(opening, {send_message(xfr({a_rr("ns", 1), NULL_RR_PAST_THE_END})),
                          read_query()})}},
         d1, 2, need + print_update(RECORD_OFFSET + NS_LENGTH, int(NULL_RR_PAST_THE_END.size()) + 30),
         "", {soa_then_axfr}},
        {"fewer_records_than_ancount",
         {{then(opening, {send_message(join_bytes({build_header(1, FLAGS_AA, 1, 3),
                                                   question(TYPE_AXFR), a_rr("ns", 1),
                                                   a_rr("www", 2)})),
                          read_query()})}},
         d1, 2, need + short_lines, "", {soa_then_axfr}},
        {"trailing_bytes_behind_the_last_record",
         {{then(opening,
                {send_message(join_bytes(
                     {xfr({a_rr("ns", 1), a_rr("www", 2), a_rr("mail", 3)}), {0, 0, 0}})),
                 read_query()})}},
         d1, 2,
         need + print_update(RECORD_OFFSET + NS_LENGTH + WWW_LENGTH, int(a_rr("mail", 3).size())),
         "", {soa_then_axfr}},
        {"closing_soa_in_the_middle_of_a_message",
         {{then(opening,
                {send_message(xfr({a_rr("ns", 1), soa_rr(ZONE, 6), a_rr("www", 2)})),
                 read_query()})}},
         d1, 1, need, zone_text(6, {"ns"}), {soa_then_axfr}},
        {"serial_change_inside_a_message_restarts",
         {{{read_query(), send_message(soa_answer(6)), read_query(),
            send_message(xfr({soa_rr(ZONE, 6), a_rr("ns", 1), a_rr("www", 2)})),
            send_message(xfr({a_rr("mail", 3), soa_rr(ZONE, 7), a_rr("ftp", 4)})), read_query(),
            send_message(xfr({soa_rr(ZONE, 7), a_rr("ns", 1), soa_rr(ZONE, 7)})),
            read_query()}}},
         d1, 1, need + "serial changed, restart\n", zone_text(7, {"ns"}),
         {{TYPE_SOA, TYPE_AXFR, TYPE_AXFR}}},
        {"message_with_no_record",
         {{then(opening, {send_message(xfr({})), send_message(xfr({a_rr("ns", 1)})),
                          send_message(xfr({soa_rr(ZONE, 6)})), read_query()})}},
         d1, 1, need, zone_text(6, {"ns"}), {soa_then_axfr}},
        {"message_with_no_record_and_trailing_bytes",
         {{then(opening, {send_message(join_bytes({xfr({}), {0, 0, 0}})), read_query()})}}, d1,
         2, need + print_update(RECORD_OFFSET, 0), "", {soa_then_axfr}},
        // A primary that refuses the transfer answers each AXFR query with a
        // message of no record; that ends the attempt, or the agent would
        // ask again for ever.
        {"refusal_before_the_opening_soa_ends_the_attempt",
         {{{read_query(), send_message(soa_answer(6)), read_query(), send_message(REFUSAL),
            read_query(), send_message(REFUSAL), read_query(), send_message(REFUSAL),
            read_query()}}},
         d1, 2,
         need + short_lines + "rcode NOTAUTH to AXFR query from 127.0.0.1, zone sales.example\n",
         "", {soa_then_axfr}},
        {"message_of_65535_bytes",
         {{{read_query(), send_message(soa_answer(6)), read_query(), send_message(largest),
            send_message(xfr({a_rr("ns", 1)})), send_message(xfr({soa_rr(ZONE, 6)})),
            read_query()}}},
         {"-s", "5"}, 1, "", largest_text + "ns\t\tIN\tA\t192.0.2.1\n", {soa_then_axfr}},
    }, "1");
    table.insert(table.end(), multi.begin(), multi.end());
    // The other "on" words, in any case, do as "1" does.
    for (const char* word : {"yes", "TRUE", "On"}) {
        scenario s = multi.front();
        s.name += std::string("_with_") + word;
        s.multi = word;
        table.push_back(s);
    }
    return table;
}

// ---- IPv6 ---------------------------------------------------------------------

// Rows of `table` again with server `index` on ::1 instead of 127.0.0.(index+1),
// its address in the expected lines changed to match.
std::vector<scenario> on_ipv6_loopback(const std::vector<scenario>& table,
                                       const std::vector<std::string>& names, size_t index)
{
    std::vector<scenario> picked;
    const std::string ipv4 = "127.0.0." + std::to_string(index + 1);
    for (const std::string& name : names) {
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const scenario& s) { return s.name == name; });
        EXPECT_NE(row, table.end()) << name;
        if (row == table.end())
            continue;
        scenario s = *row;
        s.name += index == 0 ? "_first_on_ipv6" : "_second_on_ipv6";
        for (size_t i = 0; i < s.servers.size(); ++i)
            s.addresses.push_back(i == index ? "::1" : "127.0.0." + std::to_string(i + 1));
        s.diagnostics = replace_all(s.diagnostics, ipv4, "::1");
        picked.push_back(std::move(s));
    }
    return picked;
}

// The failover and time-out rows, and a plain transfer, with a server on ::1.
std::vector<scenario> ipv6_scenarios()
{
    const std::vector<scenario> table = scenarios();
    std::vector<scenario> rows = on_ipv6_loopback(
        table,
        {"serial_4294967295_is_newer_than_5", "first_refuses_second_up_to_date",
         "only_server_refuses", "aa_clear_written_twice_at_debug_1", "record_too_short",
         "soa_refused_names_the_rcode", "transfer_notauth_names_the_rcode_and_the_next_server_serves",
         "first_breaks_off_second_completes", "silent_server_ends_by_the_time_out",
         "silent_transfer_ends_by_the_time_out_and_the_next_server_serves"},
        0);
    const std::vector<scenario> second = on_ipv6_loopback(
        table,
        {"first_refuses_second_up_to_date", "first_breaks_off_second_completes",
         "silent_transfer_ends_by_the_time_out_and_the_next_server_serves"},
        1);
    rows.insert(rows.end(), second.begin(), second.end());
    return rows;
}

// Scenarios show by name in failure messages.
void PrintTo(const scenario& s, std::ostream* out) { *out << s.name; }

class scenario_run : public agent_run, public ::testing::WithParamInterface<scenario> {};

TEST_P(scenario_run, ends_as_expected)
{
    const scenario& s = GetParam();
    const size_t count = s.servers.size();
    const run_result result = run(s.servers, s.options, s.timeout, s.zone, s.multi, s.addresses);

    ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.status, s.status) << result.err;
    std::string expected = expand(s.diagnostics, count);
    if (s.zone != ZONE)
        expected = replace_all(expected, "'" + ZONE + "'", "'" + s.zone + "'");
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(zone_file), s.zone_after.empty() ? OLD_ZONE_TEXT : s.zone_after);
    EXPECT_TRUE(temp_files_in(dir).empty());

    for (size_t i = 0; i < count; ++i) {
        const bool reached = i < s.queries.size();
        if (!reached) {
            EXPECT_EQ(accepted_connections(servers, i), 0u) << "server " << i + 1;
            continue;
        }
        std::vector<unsigned> types;
        for (const dns_bytes& query : received_queries(servers, i, 0))
            types.push_back(query_type(query));
        EXPECT_EQ(types, s.queries[i]) << "server " << i + 1;
    }
}

std::string scenario_name(const ::testing::TestParamInfo<scenario>& info)
{
    return info.param.name;
}

// The one-record scenarios end alike whether multi-record messages are
// allowed or not: each of their messages holds one record.
INSTANTIATE_TEST_SUITE_P(transfer, scenario_run, ::testing::ValuesIn(scenarios()), scenario_name);
INSTANTIATE_TEST_SUITE_P(transfer_multi, scenario_run,
                         ::testing::ValuesIn(with_multi(scenarios(), "1")), scenario_name);
INSTANTIATE_TEST_SUITE_P(transfer_modes, scenario_run, ::testing::ValuesIn(mode_scenarios()),
                         scenario_name);
INSTANTIATE_TEST_SUITE_P(transfer_ipv6, scenario_run, ::testing::ValuesIn(ipv6_scenarios()),
                         scenario_name);

// A server whose listen queue is full never completes the connection (the
// system drops the SYNs and retries for minutes): the connect is bounded by
// ZONEPULL_TIMEOUT, counts as that server's failure, and the next server
// serves. Run with the full queue on 127.0.0.1 and on ::1.
TEST_F(agent_run, full_listen_queue_costs_one_time_out)
{
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const auto start = std::chrono::steady_clock::now();
        const run_result result = run({{}, {serves_zone(6, {"ns"})}}, {"-s", "5", "-d", "2"}, "1",
                                      ZONE, nullptr, {address, "127.0.0.2"}, {0});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("full listen queue on %s: run took %.2f s with ZONEPULL_TIMEOUT=1\n",
                    address.c_str(), seconds);

        ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err,
                  expand("{G}connecting to server #1 " + address + ", {PORT}\n"
                         "connect failed, Connection timed out\n"
                         "connecting to server #2 127.0.0.2, {PORT}\n"
                         "need update, serial 6\nSOA, serial 6\n",
                         2));
        EXPECT_EQ(read_file(zone_file), zone_text(6, {"ns"}));
        EXPECT_EQ(accepted_connections(servers, 0), 0u);
        EXPECT_EQ(accepted_connections(servers, 1), 1u);
        EXPECT_TRUE(temp_files_in(dir).empty());
        // Far below the system's own give-up time, whatever the machine's load.
        EXPECT_LT(seconds, 10.0);
        write_file(zone_file, OLD_ZONE_TEXT);
    }
}

// The fixture of message_of_65535_bytes is what its name says.
TEST(transfer_fixture, largest_transfer_message_is_65535_bytes)
{
    std::string text;
    EXPECT_EQ(largest_transfer_message(6, text).size(), 65535u);
}

// A server that ends its output and resets the connection right after its
// SOA answer: the AXFR query then goes to a connection closed both ways, a
// write that the system answers with SIGPIPE unless it is ignored. That write
// must fail as a write (and the next server be tried), never end the agent.
// Whether the reset comes before the agent's write is a race the server may
// lose on a loaded machine, so there are as many such servers as a run
// takes, and the reset follows the answer with no step between them.
TEST_F(agent_run, write_to_a_closed_connection_fails_as_a_write)
{
    const connection_script resets{read_query(), send_message(soa_answer(6)), close_reset()};
    std::vector<std::vector<connection_script>> scripts(16, {resets});  // the most a run takes
    const run_result result = run(scripts, {"-s", "5", "-d", "2"});

    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("write failed "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("writemsg failed\nerror receiving zone transfer\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(zone_file), OLD_ZONE_TEXT);
    EXPECT_TRUE(temp_files_in(dir).empty());
}

// Records of other zones are named one by one at debug level 3.
TEST_F(agent_run, records_outside_the_zone_are_named_at_debug_3)
{
    const run_result result =
        run({{then(transfer_from(6, {soa_rr(ZONE, 6), a_rr_at("www.other.org", 9),
                                     build_rr(build_name(""), 16, 1, 300, build_string("x")),
                                     soa_rr(ZONE, 6)}),
                   {read_query()})}},
            {"-s", "5", "-d", "3"});
    EXPECT_EQ(result.status, 1) << result.err;
    for (const char* line : {"\noutside the zone, not written: www.other.org type 1\n",
                             "\noutside the zone, not written: . type 16\n",
                             "\nzonepull: zone sales.example: 2 records from 127.0.0.1 outside "
                             "the zone not written\n"})
        EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
    EXPECT_EQ(result.err.find("print_output: dname www.other.org"), std::string::npos);
    EXPECT_EQ(read_file(zone_file), soa_text(6));
}

// A label of `size` bytes that dn_expand writes escaped, each as \DDD.
std::string escaped_label(size_t size, unsigned seed)
{
    std::string label;
    for (size_t i = 0; i < size; ++i)
        label.push_back(char(0x80 + (seed + i * 7) % 128));
    return label;
}

// The longest names there are, every byte of them escaped in the text (some
// 1000 characters): an owner of four labels under the zone and a CNAME
// target of four labels of 63, 63, 63 and 61 bytes (255 bytes with the
// root), both filling the 255 bytes a name may have. The zone file that the
// agent writes reads back through dnspython as the records sent.
TEST_F(agent_run, longest_escaped_names_read_back_by_dnspython)
{
    dns_bytes owner = build_name_labels(
        {escaped_label(63, 1), escaped_label(63, 2), escaped_label(63, 3), escaped_label(47, 4)});
    owner.pop_back();  // the root label gives way to the zone's name
    put_bytes(owner, build_name(ZONE));
    const dns_bytes target = build_name_labels(
        {escaped_label(63, 5), escaped_label(63, 6), escaped_label(63, 7), escaped_label(61, 8)});
    ASSERT_EQ(owner.size(), 255u);
    ASSERT_EQ(target.size(), 255u);
    const std::vector<dns_bytes> records{
        soa_rr(ZONE, 6), build_rr(owner, TYPE_A, 1, 300, {192, 0, 2, 1}),
        build_rr(build_name("alias." + ZONE), 5, 1, 300, target),
        build_rr(owner, 12, 1, 60, target), soa_rr(ZONE, 6)};
    const run_result result =
        run({{then(transfer_from(6, records), {read_query()})}}, {"-s", "5"});
    ASSERT_EQ(result.status, 1) << result.err;

    std::string wire;
    for (const dns_bytes& record : records) {
        const dns_bytes frame = tcp_frame(xfr({record}));
        wire.append(frame.begin(), frame.end());
    }
    write_file(dir + "/wire", wire);
    const std::string script = "/usr/bin/python3 '" ZONE_RECORDS_PY "' ";
    ASSERT_EQ(std::system((script + "master '" + zone_file + "' " + ZONE + " > '" + dir +
                           "/from_zone'").c_str()),
              0)
        << read_file(zone_file);
    ASSERT_EQ(std::system((script + "wire '" + dir + "/wire' > '" + dir + "/from_wire'").c_str()),
              0);
    const std::string from_zone = read_file(dir + "/from_zone");
    EXPECT_EQ(from_zone, read_file(dir + "/from_wire")) << read_file(zone_file);
    EXPECT_EQ(std::count(from_zone.begin(), from_zone.end(), '\n'), 4) << from_zone;
    // The longest owner's first label, as the file has it.
    EXPECT_NE(read_file(zone_file).find("\n\\129\\136\\143"), std::string::npos);
}

// Owners under sibling names of one length (east and west, and a.b and
// c.d under them): each record goes under its own origin, however long the
// one before. In both profiles the file reads back through dnspython as
// the records sent.
TEST_F(agent_run, owners_under_siblings_of_one_length_keep_their_names)
{
    const std::vector<dns_bytes> records{
        soa_rr(ZONE, 6),           a_rr("www.east", 1),     a_rr("www.west", 2),
        a_rr("mail.west", 3),      a_rr("ftp.east", 4),     a_rr("h.a.b.west", 5),
        a_rr("h.c.d.west", 6),     a_rr("www.EAST", 7),     soa_rr(ZONE, 6)};
    std::string wire;
    for (const dns_bytes& record : records) {
        const dns_bytes frame = tcp_frame(xfr({record}));
        wire.append(frame.begin(), frame.end());
    }
    write_file(dir + "/wire", wire);
    const std::string script = "/usr/bin/python3 '" ZONE_RECORDS_PY "' ";
    ASSERT_EQ(std::system((script + "wire '" + dir + "/wire' > '" + dir + "/from_wire'").c_str()), 0);
    const std::string sent = read_file(dir + "/from_wire");
    ASSERT_EQ(std::count(sent.begin(), sent.end(), '\n'), 8) << sent;

    const char* const saved = std::getenv("ZONEPULL_PROFILE");
    const std::string saved_profile = saved != nullptr ? saved : "";
    for (const char* profile : {"seed", "modern"}) {
        SCOPED_TRACE(profile);
        setenv("ZONEPULL_PROFILE", profile, 1);
        write_file(zone_file, OLD_ZONE_TEXT);
        const run_result result = run({{then(transfer_from(6, records), {read_query()})}}, {"-s", "5"});
        ASSERT_EQ(result.status, 1) << result.err;
        ASSERT_EQ(std::system((script + "master '" + zone_file + "' " + ZONE + " > '" + dir +
                               "/from_zone'").c_str()),
                  0)
            << read_file(zone_file);
        EXPECT_EQ(read_file(dir + "/from_zone"), sent) << read_file(zone_file);
    }
    if (saved != nullptr)
        setenv("ZONEPULL_PROFILE", saved_profile.c_str(), 1);
    else
        unsetenv("ZONEPULL_PROFILE");
}

}  // namespace

namespace {

// The SOA answer of a server that lost the zone but serves its parent: the
// parent's SOA in the authority section, ANCOUNT 0, AA set.
dns_bytes parent_soa_answer(uint32_t serial)
{
    dns_bytes msg = build_header(1, FLAGS_AA, 1, 0, 1);
    for (const dns_bytes& part : {question(TYPE_SOA), soa_rr("example", serial)})
        msg.insert(msg.end(), part.begin(), part.end());
    return msg;
}

}  // namespace

// With ZONEPULL_RESULT_FD the run ends with one result line on that pipe,
// naming the reason the last server's attempt gave; stderr stays as it is.
TEST_F(agent_run, result_line_names_the_reason)
{
    const std::string key_file = dir + "/xfr.key";
    write_file(key_file, "key:\n  - id: xfr.example\n    algorithm: hmac-sha256\n    secret: c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTMyYg==\n");
    chmod(key_file.c_str(), 0600);
    // An anchor for the zone, which serves no DNSKEY.
    const std::string anchor = dir + "/anchor.ds";
    write_file(anchor, "sales.example. 3600 IN DS 12345 13 2 " + std::string(64, 'a') + "\n");
    const std::string at = " zone=sales.example server=127.0.0.1";
    // The transfer messages' bytes as received, one record each, framing included.
    const auto received = [](const std::vector<dns_bytes>& records) {
        size_t n = 0;
        for (const dns_bytes& record : records)
            n += tcp_frame(xfr({record})).size();
        return " received=" + std::to_string(n);
    };
    const std::vector<dns_bytes> zone_ns_www{soa_rr(ZONE, 6), a_rr("ns", 1), a_rr("www", 2), soa_rr(ZONE, 6)};
    const std::vector<dns_bytes> zone_ns{soa_rr(ZONE, 6), a_rr("ns", 1), soa_rr(ZONE, 6)};
    struct row {
        const char* name;
        std::vector<connection_script> server;  // no scripts: bound, not listening
        std::vector<std::string> options;
        std::vector<std::string> settings;
        long file_size_limit;
        int status;
        std::string line;  // {BYTES}: any count but 0; without a line end: how it begins
    };
    const std::vector<row> rows = {
        {"up to date", {answers_soa(5)}, {"-s", "5"}, {}, 0, 0,
         "result status=0 reason=up_to_date" + at + " serial=5 kind=soa\n"},
        {"transferred", {serves_zone(6, {"ns", "www"})}, {"-s", "5"}, {}, 0, 1,
         "result status=1 reason=transferred" + at + " serial=6 records=4 bytes={BYTES}" + received(zone_ns_www) + " kind=axfr\n"},
        {"connection refused", {}, {"-s", "5"}, {}, 0, 2, "result status=2 reason=primary_down" + at + " kind=soa\n"},
        {"refused", {{read_query(), send_message(soa_answer(5, 0x8405)), read_query()}}, {"-s", "5"}, {}, 0, 2,
         "result status=2 reason=refused" + at + " kind=soa\n"},
        {"the parent's SOA", {{read_query(), send_message(parent_soa_answer(5)), read_query()}}, {"-s", "10"}, {},
         0, 2, "result status=2 reason=no_soa" + at + " kind=soa\n"},
        {"cut short", {then(transfer_from(6, {soa_rr(ZONE, 6)}), {send_zero(), read_query()})}, {"-s", "5"}, {}, 0,
         2, "result status=2 reason=bad_answer" + at + " serial=6 records=1 bytes="},
        {"unsigned answer", {answers_soa(6)}, {"-s", "5"}, {"ZONEPULL_TSIG_KEY=" + key_file}, 0, 2,
         "result status=2 reason=tsig" + at + " kind=soa\n"},
        {"bound", {serves_zone(6, {"ns", "www"})}, {"-s", "5"}, {"ZONEPULL_MAX_BYTES=20"}, 0, 2,
         "result status=2 reason=transfer_bound" + at + " serial=6 records=0 bytes=0" + received({soa_rr(ZONE, 6)}) + " kind=axfr\n"},
        {"zonemd", {serves_zone(6, {"ns"})}, {"-s", "5"}, {"ZONEPULL_ZONEMD=require"}, 0, 2,
         "result status=2 reason=zonemd" + at + " serial=6 records=3 bytes={BYTES}" + received(zone_ns) + " kind=axfr\n"},
        {"dnssec", {serves_zone(6, {"ns"})}, {"-s", "5"}, {"ZONEPULL_TRUST_ANCHOR=" + anchor}, 0, 2,
         "result status=2 reason=dnssec" + at + " serial=6 records=3 bytes={BYTES}" + received(zone_ns) + " kind=axfr\n"},
        {"disk", {serves_zone(6, {"ns"})}, {"-s", "5"}, {}, 10, 3,
         "result status=3 reason=write" + at + " serial=6 records=3 bytes={BYTES}" + received(zone_ns) + " kind=axfr\n"},
        {"key file", {answers_soa(6)}, {"-s", "5"}, {"ZONEPULL_TSIG_KEY=" + dir + "/missing.key"}, 0, 3,
         "result status=3 reason=tsig_key zone=sales.example\n"},
    };
    for (const row& r : rows) {
        extras = run_extras{true, "3", r.settings, r.file_size_limit};
        const run_result ran = run({r.server.empty() ? std::vector<connection_script>{} : r.server}, r.options);
        EXPECT_EQ(ran.status, r.status) << r.name << "\n" << ran.err;
        // The bytes written depend on the profile's text: any count but 0 will do.
        const size_t bytes_at = ran.result_line.find(" bytes=");
        std::string line = ran.result_line;
        if (r.line.find("{BYTES}") != std::string::npos && bytes_at != std::string::npos) {
            const size_t end = line.find(' ', bytes_at + 1);
            EXPECT_NE(line.substr(bytes_at + 7, end - bytes_at - 7), "0") << r.name;
            line.replace(bytes_at + 7, end - bytes_at - 7, "{BYTES}");
        }
        if (r.line.back() == '\n')
            EXPECT_EQ(line, r.line) << r.name;
        else
            EXPECT_TRUE(line.starts_with(r.line)) << r.name << ": " << line;
        // The lines for people are those of a run without a result pipe.
        extras = run_extras{false, nullptr, r.settings, r.file_size_limit};
        const run_result plain = run({r.server.empty() ? std::vector<connection_script>{} : r.server}, r.options);
        EXPECT_EQ(plain.err, ran.err) << r.name;
        write_file(zone_file, OLD_ZONE_TEXT);
    }
}

// The line escapes what is not printable ASCII; without the variable, or
// with one that names no pipe, nothing is written there.
TEST_F(agent_run, result_line_only_when_asked_and_escaped)
{
    extras = run_extras{true, "3", {}, 0};
    run_result ran = run({{}}, {"-s", "5"}, "1", "a b\\c");
    EXPECT_EQ(ran.result_line, "result status=2 reason=primary_down zone=a\\032b\\092c server=127.0.0.1 kind=soa\n");
    extras = run_extras{true, nullptr, {}, 0};
    ran = run({{answers_soa(5)}}, {"-s", "5"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.result_line, "");
    EXPECT_EQ(ran.err, "");
    for (const char* value : {"abc", "2", "9"}) {
        extras = run_extras{true, value, {}, 0};
        ran = run({{answers_soa(5)}}, {"-s", "5"});
        EXPECT_EQ(ran.status, 0) << value;
        EXPECT_EQ(ran.result_line, "") << value;
        EXPECT_EQ(ran.err, "zonepull: ZONEPULL_RESULT_FD names no open pipe of 3 or above; no result line is "
                           "written\n")
            << value;
    }
}

// ---- IXFR -------------------------------------------------------------------

namespace {

constexpr unsigned TYPE_IXFR = 251;

// The modern-profile file held at serial 5.
const std::string HELD_IXFR_TEXT =
    "$ORIGIN sales.example.\n"
    "sales.example.\t300\tIN\tSOA\tns.sales.example. admin.sales.example. 5 900 600 999 300\n"
    "www\t300\tIN\tA\t192.0.2.1\n"
    "mail\t300\tIN\tA\t192.0.2.2\n";

// One IXFR answer message holding `records`, with `rcode`.
dns_bytes ixfr_message(std::vector<dns_bytes> records, unsigned rcode = 0)
{
    return build_message(1, FLAGS_AA | rcode, {question(TYPE_IXFR)}, std::move(records));
}

// Answers the SOA query with `serial`, reads the IXFR query and plays `steps`.
connection_script ixfr_script(uint32_t serial, std::vector<script_step> steps)
{
    return then({read_query(), send_message(soa_answer(serial)), read_query()}, std::move(steps));
}

// The AXFR asked after an IXFR fell back: no SOA query, the zone in one message.
connection_script axfr_after_fall_back(std::vector<dns_bytes> records)
{
    return {read_query(), send_message(xfr(std::move(records))), read_query()};
}

// The difference from 5 to 6: www changes its address, new is added.
std::vector<dns_bytes> difference_5_to_6()
{
    return {soa_rr(ZONE, 6), soa_rr(ZONE, 5), a_rr("www", 1), soa_rr(ZONE, 6), a_rr("www", 9),
            a_rr("new", 3), soa_rr(ZONE, 6)};
}

const std::string ZONE_6_TEXT =
    "$ORIGIN sales.example.\n"
    "sales.example.\t300\tIN\tSOA\tns.sales.example. admin.sales.example. 6 900 600 999 300\n"
    "www\t300\tIN\tA\t192.0.2.9\n"
    "mail\t300\tIN\tA\t192.0.2.2\n"
    "new\t300\tIN\tA\t192.0.2.3\n";

// The AXFR's zone of the fall-back: serial 6, www at .8.
std::vector<dns_bytes> axfr_zone_6() { return {soa_rr(ZONE, 6), a_rr("www", 8), soa_rr(ZONE, 6)}; }
const std::string AXFR_6_TEXT =
    "$ORIGIN sales.example.\n"
    "sales.example.\t300\tIN\tSOA\tns.sales.example. admin.sales.example. 6 900 600 999 300\n"
    "www\t300\tIN\tA\t192.0.2.8\n";

// The QTYPE of a query.
unsigned qtype_of(const dns_bytes& query)
{
    size_t i = 12;
    while (i < query.size() && query[i] != 0)
        i += query[i] + 1u;
    return i + 2 < query.size() ? unsigned(query[i + 1] << 8 | query[i + 2]) : 0;
}

class ixfr_run : public agent_run {
protected:
    void SetUp() override
    {
        agent_run::SetUp();
        write_file(zone_file, HELD_IXFR_TEXT);
        extras.settings = {"ZONEPULL_PROFILE=modern"};
        extras.result_pipe = true;
        extras.result_fd = "3";
    }

    // The file's records and those of `text`, as dnspython reads them.
    void expect_records(const std::string& text)
    {
        write_file(dir + "/expected.db", text);
        const std::string script = "/usr/bin/python3 '" ZONE_RECORDS_PY "' master '";
        ASSERT_EQ(std::system((script + zone_file + "' " + ZONE + " --whole --default-ttl 300 > '" + dir +
                               "/got'").c_str()),
                  0)
            << read_file(zone_file);
        ASSERT_EQ(std::system((script + dir + "/expected.db' " + ZONE + " --whole --default-ttl 300 > '" + dir +
                               "/want'").c_str()),
                  0);
        EXPECT_EQ(read_file(dir + "/got"), read_file(dir + "/want")) << read_file(zone_file);
        unlink((dir + "/got").c_str());
        unlink((dir + "/want").c_str());
        unlink((dir + "/expected.db").c_str());
    }
};

}  // namespace

// The difference is asked with the SOA held in the authority section and
// applied: the changed record in its place, the new one at the end, and the
// file is one the next IXFR starts from.
TEST_F(ixfr_run, difference_is_applied_to_the_file_held)
{
    const run_result result =
        run({{ixfr_script(6, {send_message(ixfr_message(difference_5_to_6())), read_query()})}},
            {"-s", "5", "-d", "1"});
    ASSERT_EQ(result.status, 1) << result.err;
    expect_records(ZONE_6_TEXT);
    EXPECT_NE(result.err.find("IXFR from 127.0.0.1, zone sales.example: serial 5 to 6\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.result_line.find(" records=4 "), std::string::npos) << result.result_line;
    EXPECT_NE(result.result_line.find(" kind=ixfr"), std::string::npos) << result.result_line;
    EXPECT_TRUE(temp_files_in(dir).empty());
    const std::vector<dns_bytes> queries = received_queries(servers, 0, 0);
    ASSERT_GE(queries.size(), 2u);
    const dns_bytes& ixfr = queries[1];
    EXPECT_EQ(qtype_of(ixfr), TYPE_IXFR);
    ASSERT_GE(ixfr.size(), 12u);
    EXPECT_EQ(ixfr[9], 1) << "NSCOUNT";  // the SOA held, serial 5
    const dns_bytes serial_5{0, 0, 0, 5, 0, 0, 0x03, 0x84};
    EXPECT_NE(std::search(ixfr.begin(), ixfr.end(), serial_5.begin(), serial_5.end()), ixfr.end());

    // A second difference, from the file just written.
    const run_result again = run(
        {{ixfr_script(7, {send_message(ixfr_message({soa_rr(ZONE, 7), soa_rr(ZONE, 6),
                                                     a_rr("new", 3), soa_rr(ZONE, 7),
                                                     soa_rr(ZONE, 7)})),
                          read_query()})}},
        {"-s", "6", "-d", "1"});
    ASSERT_EQ(again.status, 1) << again.err;
    expect_records(replace_all(replace_all(ZONE_6_TEXT, " 6 900", " 7 900"),
                               "new\t300\tIN\tA\t192.0.2.3\n", ""));
}

// One SOA of the serial held is an up-to-date zone; a whole zone is written
// as an AXFR's.
TEST_F(ixfr_run, up_to_date_and_whole_zone_answers)
{
    run_result result = run({{ixfr_script(6, {send_message(ixfr_message({soa_rr(ZONE, 5)})),
                                              read_query()})}},
                            {"-s", "5"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(zone_file), HELD_IXFR_TEXT);
    EXPECT_TRUE(temp_files_in(dir).empty());

    result = run({{ixfr_script(6, {send_message(ixfr_message(axfr_zone_6())), read_query()})}},
                 {"-s", "5", "-d", "1"});
    ASSERT_EQ(result.status, 1) << result.err;
    expect_records(AXFR_6_TEXT);
    EXPECT_NE(result.err.find("IXFR from 127.0.0.1, zone sales.example: the whole zone came back\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.result_line.find(" kind=axfr"), std::string::npos) << result.result_line;

    // The opening SOA in a message of its own, the zone behind it.
    write_file(zone_file, HELD_IXFR_TEXT);
    result = run({{ixfr_script(6, {send_message(ixfr_message({soa_rr(ZONE, 6)})),
                                   send_message(ixfr_message({a_rr("www", 8), soa_rr(ZONE, 6)})),
                                   read_query()})}},
                 {"-s", "5"});
    ASSERT_EQ(result.status, 1) << result.err;
    expect_records(AXFR_6_TEXT);
}

// Where no IXFR is asked, an AXFR is, and -d 1 says why; the default
// profile asks AXFR without a word.
TEST_F(ixfr_run, axfr_when_the_file_held_does_not_serve)
{
    const struct {
        const char* name;
        std::vector<std::string> settings;
        std::string held;
        const char* serial;
        std::string line;  // empty: no IXFR line at all
    } rows[] = {
        {"no serial", {"ZONEPULL_PROFILE=modern"}, HELD_IXFR_TEXT, "0",
         "AXFR from 127.0.0.1, zone sales.example: no serial held\n"},
        {"other serial", {"ZONEPULL_PROFILE=modern"}, HELD_IXFR_TEXT, "4",
         "AXFR from 127.0.0.1, zone sales.example: zone file " + zone_file +
             " has serial 5, not 4\n"},
        {"no file", {"ZONEPULL_PROFILE=modern"}, "", "5",
         "AXFR from 127.0.0.1, zone sales.example: zone file " + zone_file + " cannot be read"},
        {"switched off", {"ZONEPULL_PROFILE=modern", "ZONEPULL_IXFR=off"}, HELD_IXFR_TEXT, "5", ""},
        {"default profile", {"ZONEPULL_AXFR_MULTI=1"}, HELD_IXFR_TEXT, "5", ""},
        {"default profile, on", {"ZONEPULL_IXFR=yes", "ZONEPULL_AXFR_MULTI=1"}, HELD_IXFR_TEXT, "5",
         "AXFR from 127.0.0.1, zone sales.example: IXFR is applied to modern-profile files only "
         "(ZONEPULL_PROFILE=modern)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        extras.settings = row.settings;
        if (row.held.empty())
            unlink(zone_file.c_str());
        else
            write_file(zone_file, row.held);
        const run_result result =
            run({{then({read_query(), send_message(soa_answer(6))},
                       axfr_after_fall_back(axfr_zone_6()))}},
                {"-s", row.serial, "-d", "1"});
        ASSERT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(qtype_of(received_queries(servers, 0, 0).at(1)), TYPE_AXFR);
        if (row.line.empty())
            EXPECT_EQ(result.err.find("XFR from"), std::string::npos) << result.err;
        else
            EXPECT_NE(result.err.find(row.line), std::string::npos) << result.err;
    }
}

// Every way an IXFR answer can fail to add up ends in the AXFR from the
// same server, with one line naming the reason, and the AXFR's zone in
// place.
TEST_F(ixfr_run, each_failed_difference_falls_back_to_axfr)
{
    const auto answer = [](std::vector<dns_bytes> records) {
        return std::vector<script_step>{send_message(ixfr_message(std::move(records))), read_query()};
    };
    const auto rcode = [](unsigned code) {
        return std::vector<script_step>{send_message(ixfr_message({}, code)), read_query()};
    };
    const std::string broken_held = HELD_IXFR_TEXT + "bad\t300\tIN\tA\t192.0.2.300\n";
    const struct {
        const char* name;
        std::vector<script_step> steps;
        std::string held;  // empty: HELD_IXFR_TEXT
        std::string reason;
    } rows[] = {
        {"FORMERR", rcode(1), "", "rcode FORMERR"},
        {"SERVFAIL", rcode(2), "", "rcode SERVFAIL"},
        {"NOTIMP", rcode(4), "", "rcode NOTIMP"},
        {"REFUSED", rcode(5), "", "rcode REFUSED"},
        {"NOTAUTH", rcode(9), "", "rcode NOTAUTH"},
        {"cut", {send_message(ixfr_message({soa_rr(ZONE, 6), soa_rr(ZONE, 5), a_rr("www", 1)})),
                 close_now()},
         "", "the connection broke off or timed out before the closing SOA"},
        {"timed out",
         {send_message(ixfr_message({soa_rr(ZONE, 6), soa_rr(ZONE, 5), a_rr("www", 1)})),
          pause_ms(1500), close_now()},
         "", "the connection broke off or timed out before the closing SOA"},
        {"first serial", answer({soa_rr(ZONE, 6), soa_rr(ZONE, 4), soa_rr(ZONE, 6), soa_rr(ZONE, 6)}),
         "", "the difference starts at serial 4, not at the serial held, 5"},
        {"sequences apart",
         answer({soa_rr(ZONE, 7), soa_rr(ZONE, 5), soa_rr(ZONE, 6), soa_rr(ZONE, 4),
                 soa_rr(ZONE, 7), soa_rr(ZONE, 7)}),
         "", "a sequence starts at serial 4, not at 6 where the one before ended"},
        {"deleted record missing",
         answer({soa_rr(ZONE, 6), soa_rr(ZONE, 5), a_rr("gone", 5), soa_rr(ZONE, 6), soa_rr(ZONE, 6)}),
         "", "deleted record not in the zone held: gone.sales.example. A"},
        {"added record present",
         answer({soa_rr(ZONE, 6), soa_rr(ZONE, 5), soa_rr(ZONE, 6), a_rr("mail", 2), soa_rr(ZONE, 6)}),
         "", "added record already in the zone held: mail.sales.example. A"},
        {"closing SOA",
         answer({soa_rr(ZONE, 6), soa_rr(ZONE, 5), soa_rr(ZONE, 6), soa_rr(ZONE, 7)}), "",
         "closing SOA serial 7 is not the opening one's, 6"},
        {"malformed record",
         answer({soa_rr(ZONE, 6), soa_rr(ZONE, 5),
                 build_rr_rdlength(build_name("www." + ZONE), TYPE_A, 1, 300, 9, {192, 0, 2, 1})}),
         "", "malformed record at offset"},
        {"file held does not parse", answer(difference_5_to_6()), broken_held,
         "zone file {FILE} does not parse"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(zone_file, row.held.empty() ? HELD_IXFR_TEXT : row.held);
        const run_result result =
            run({{ixfr_script(6, row.steps), axfr_after_fall_back(axfr_zone_6())}}, {"-s", "5"});
        ASSERT_EQ(result.status, 1) << result.err;
        expect_records(AXFR_6_TEXT);
        EXPECT_NE(result.err.find("IXFR from 127.0.0.1, zone sales.example failed: " +
                                  expand(row.reason, 1) + ""),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("; asking AXFR\n"), std::string::npos) << result.err;
        EXPECT_EQ(qtype_of(received_queries(servers, 0, 1).at(0)), TYPE_AXFR);
        EXPECT_NE(result.result_line.find(" kind=axfr"), std::string::npos) << result.result_line;
        EXPECT_TRUE(temp_files_in(dir).empty());
    }
}

// The new zone is judged whole: a ZONEMD required and missing fails the
// applied difference, then the AXFR, and the file held stays byte for byte.
TEST_F(ixfr_run, checks_judge_the_applied_zone)
{
    extras.settings.push_back("ZONEPULL_ZONEMD=require");
    const run_result result =
        run({{ixfr_script(6, {send_message(ixfr_message(difference_5_to_6())), read_query()}),
              axfr_after_fall_back(axfr_zone_6())}},
            {"-s", "5"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("IXFR from 127.0.0.1, zone sales.example failed: the new zone "
                              "fails its checks; asking AXFR\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(zone_file), HELD_IXFR_TEXT);
    EXPECT_TRUE(temp_files_in(dir).empty());
}

// ZONEPULL_MAX_BYTES bounds the file an IXFR writes and ZONEPULL_MAX_SECONDS
// its time, as an AXFR's: that server's transfer fails (no AXFR follows),
// the file held stays.
TEST_F(ixfr_run, bounds_hold_for_an_ixfr)
{
    const struct {
        const char* name;
        const char* setting;
        std::vector<script_step> steps;
        std::string line;
    } rows[] = {
        {"bytes", "ZONEPULL_MAX_BYTES=100",
         {send_message(ixfr_message(difference_5_to_6())), read_query()},
         "zonepull: zone sales.example: transfer from 127.0.0.1 passed ZONEPULL_MAX_BYTES, 100 bytes "
         "of zone file\n"},
        {"seconds", "ZONEPULL_MAX_SECONDS=1",
         {send_message(ixfr_message({soa_rr(ZONE, 6), soa_rr(ZONE, 5), a_rr("www", 1)})),
          pause_ms(2500), send_message(ixfr_message({soa_rr(ZONE, 6), soa_rr(ZONE, 6)})), read_query()},
         "zonepull: zone sales.example: transfer from 127.0.0.1 passed ZONEPULL_MAX_SECONDS, 1 second\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        extras.settings = {"ZONEPULL_PROFILE=modern", row.setting};
        const run_result result =
            run({{ixfr_script(6, row.steps), axfr_after_fall_back(axfr_zone_6())}}, {"-s", "5"}, "5");
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(row.line), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("asking AXFR"), std::string::npos) << result.err;
        EXPECT_NE(result.result_line.find("reason=transfer_bound"), std::string::npos)
            << result.result_line;
        EXPECT_EQ(read_file(zone_file), HELD_IXFR_TEXT);
        EXPECT_TRUE(temp_files_in(dir).empty());
    }
}
