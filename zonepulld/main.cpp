// zonepulld: options, then the loop, one check (--once) or the status.
#include "control_socket.hpp"
#include "daemon.hpp"
#include "listener.hpp"
#include "status.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns the command line into one action and an exit status. A command word such as status or
// reload is looked for first, because it decides which options the argument loop accepts after it.
// The loop then fills daemon_options and the zone and catalog names. Control passes to the status,
// the control socket, the single check or the daemon after the whole line has been read, so a
// mistake late on the line ends the program before any of them starts. A bad value gets a message
// of its own, other mistakes the usage text, and both exit with DAEMON_USAGE.
constexpr const char* USAGE =
    "usage: zonepulld [--conf-dir DIR] [--state-dir DIR] [--zonepull PATH]\n"
    "                 [--metrics-dir DIR] [--max-transfers N] [--listen ADDRESS@PORT]...\n"
    "                 [--max-checks N] [--checks-over-tcp] [--metrics-quiet-interval SECONDS]\n"
    "                 [--once ZONE]\n"
    "       zonepulld status [--state-dir DIR] [--catalog NAME] [ZONE]\n"
    "       zonepulld check|retransfer [--state-dir DIR] ZONE\n"
    "       zonepulld reload [--state-dir DIR]\n"
    "       zonepulld --version\n";

int usage()
{
    std::fputs(USAGE, stderr);
    return DAEMON_USAGE;
}

// Takes a whole decimal number from `least` to 10000; on anything else *out keeps its value, so a
// default set before the call stays.
bool take_count(const char* text, uint32_t* out, unsigned long least = 1)
{
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    // strtoul skips leading blanks and accepts a sign, so the first character must be a digit:
    // "-1" and " 5" are refused, and so is "". The end test refuses "12x". A number too large
    // comes back as ULONG_MAX, which the upper bound catches.
    if (*text < '0' || *text > '9' || *end != '\0' || n < least || n > 10000)
        return false;
    *out = uint32_t(n);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    daemon_options options;
    std::string once;
    std::string zone_arg;
    std::string catalog_arg;  // status --catalog
    // status, check, retransfer or reload; empty: the daemon or --once.
    std::string command;
    // Taken only as the sole argument; beside others, --version matches no branch below and ends
    // in the usage text.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("zonepulld %s\n", ZONEPULLD_VERSION);
        return DAEMON_OK;
    }
    int i = 1;
    if (i < argc)
        for (const char* name : {"status", "check", "retransfer", "reload"})
            if (std::strcmp(argv[i], name) == 0) {
                command = name;
                ++i;
                break;
            }
    const bool is_command = !command.empty();
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of the branches that ask for
        // has_value, and so ends in usage().
        const bool has_value = i + 1 < argc;
        if (arg == "--state-dir" && has_value) {
            options.state_dir = argv[++i];
        } else if (command == "status" && arg == "--catalog" && has_value && catalog_arg.empty()) {
            catalog_arg = argv[++i];
        } else if (is_command) {
            // Daemon options such as --conf-dir end here after a command word, as they start with
            // a dash. So does --catalog after a command other than status.
            if (!zone_arg.empty() || arg.starts_with("-") || command == "reload")
                return usage();
            zone_arg = arg;
        } else if (arg == "--conf-dir" && has_value) {
            options.conf_dir = argv[++i];
        } else if (arg == "--zonepull" && has_value) {
            options.zonepull = argv[++i];
        } else if (arg == "--metrics-dir" && has_value) {
            options.metrics_dir = argv[++i];
        } else if (arg == "--metrics-quiet-interval" && has_value) {
            if (!take_count(argv[++i], &options.metrics_quiet_seconds, 10)) {
                std::fprintf(stderr, "zonepulld: --metrics-quiet-interval takes 10 to 10000 (seconds), not \"%s\"\n",
                             argv[i]);
                return DAEMON_USAGE;
            }
        } else if (arg == "--max-transfers" && has_value) {
            if (!take_count(argv[++i], &options.max_transfers)) {
                std::fprintf(stderr, "zonepulld: --max-transfers takes 1 to 10000, not \"%s\"\n", argv[i]);
                return DAEMON_USAGE;
            }
        } else if (arg == "--max-checks" && has_value) {
            // Zero is a valid value here, unlike for --max-transfers, which keeps the default
            // least of 1.
            if (!take_count(argv[++i], &options.max_checks, 0)) {
                std::fprintf(stderr, "zonepulld: --max-checks takes 0 to 10000, not \"%s\"\n", argv[i]);
                return DAEMON_USAGE;
            }
        } else if (arg == "--checks-over-tcp") {
            options.checks_over_tcp = true;
        } else if (arg == "--listen" && has_value) {
            proc_address address{};
            if (!listen_address_parse(argv[++i], &address)) {
                std::fprintf(stderr, "zonepulld: --listen takes ADDRESS@PORT (an IPv4 or IPv6 address), not \"%s\"\n",
                             argv[i]);
                return DAEMON_USAGE;
            }
            options.listen.push_back(address);
        } else if (arg == "--once" && has_value) {
            once = argv[++i];
        } else {
            return usage();
        }
    }
    if (command == "status") {
        // The daemon first: it writes what it holds before the files are read.
        const std::string running =
            control_status_line(options.state_dir, zone_arg.empty() ? "status" : "status " + zone_arg);
        const int result = status_command(options.state_dir, zone_arg, catalog_arg);
        // Empty when there is no line from the daemon to show; the exit status comes from the
        // files' report alone.
        if (!running.empty())
            std::printf("%s\n", running.c_str());
        return result;
    }
    if (command == "reload")
        return control_command(options.state_dir, "reload");
    if (!command.empty()) {
        // check and retransfer need a zone, and a newline in it is refused before the name is
        // joined into the request text.
        if (zone_arg.empty() || zone_arg.find('\n') != std::string::npos)
            return usage();
        return control_command(options.state_dir, command + " " + zone_arg);
    }
    if (!once.empty())
        return daemon_once(options, once);
    return daemon_run(options);
}
