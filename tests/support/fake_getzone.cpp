// A stand-in for getzone, for tests of the entry routine.
#include "fake_getzone.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os.hpp"
#include "run/run_state.hpp"
#include "xfr/transfer.hpp"

// All three settings are plain globals that each getzone call reads afresh and none resets, so a
// value outlives the test that set it. The two pointers are kept without copying, so their strings
// must live until the call.
int fake_getzone_outcome = RESULT_FAIL;
const char* fake_getzone_text = nullptr;
const char* fake_getzone_report = nullptr;

namespace {

void write_report(const zone_file_writer& writer, const zone_request* zp, uint32_t serial_no,
                  uint16_t port)
{
    // Mode "w" empties the file first, so after several calls it describes only the last one. A
    // failed open leaves no report and does not change the outcome.
    FILE* report = std::fopen(fake_getzone_report, "w");
    if (report == nullptr)
        return;
    std::string addrs;
    // The list stops at NSMAX entries, while the addrcnt field below prints the count as given.
    for (int i = 0; i < zp->addrcnt && i < NSMAX; ++i) {
        if (i != 0)
            addrs += ',';
        char text[OS_ADDRESS_TEXT_SIZE];
        addrs += os.address_text(&zp->addr_list[i], text, sizeof text);
    }
    std::fprintf(report,
                 "serial=%u port=%u debug=%d quiet=%d zone_type=%d origin=%s source=%s addrcnt=%d "
                 "addrs=%s options=%#x db_open=%d db_pos=%ld trace=%d tmp=%s\n",
                 unsigned(serial_no), unsigned(port), debug_level, quiet, int(zp->zone_type),
                 zp->origin, zp->source, int(zp->addrcnt), addrs.c_str(),
                 unsigned(os.res_options()), writer.out.attached() ? 1 : 0,
                 writer.out.attached() ? long(writer.out.size()) : -1L,
                 trace_stream != nullptr ? 1 : 0,
                 writer.out.path() != nullptr ? writer.out.path() : "(null)");
    std::fclose(report);
}

}  // namespace

int getzone(zone_file_writer& writer, tcp_reader&, zone_request* zp, uint32_t serial_no,
            uint16_t port)
{
    // The report comes before the text, so db_pos counts only bytes written before this call and
    // not fake_getzone_text.
    if (fake_getzone_report != nullptr)
        write_report(writer, zp, serial_no, port);
    if (fake_getzone_text != nullptr && writer.out.attached()) {
        writer.out.put_raw(fake_getzone_text, std::strlen(fake_getzone_text));
        writer.out.end_record();
    }
    return fake_getzone_outcome;
}
