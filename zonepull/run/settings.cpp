// The ZONEPULL_* switches of the environment.
#include "run/settings.hpp"

#include <array>
#include <cstdio>

#include "platform/os.hpp"
#include "wire/nocase.hpp"

namespace {

constexpr std::array<setting_word, 8> switch_words = {{
    {"1", 1}, {"yes", 1}, {"true", 1}, {"on", 1},
    {"0", 0}, {"no", 0},  {"false", 0}, {"off", 0},
}};

// The switch words, and the profile names; an "on" word asks for the
// profile that is not the default one.
constexpr std::array<setting_word, 10> profile_words = {{
    {"seed", int(record_profile::seed)},     {"modern", int(record_profile::modern)},
    {"1", int(record_profile::modern)},      {"yes", int(record_profile::modern)},
    {"true", int(record_profile::modern)},   {"on", int(record_profile::modern)},
    {"0", int(record_profile::seed)},        {"no", int(record_profile::seed)},
    {"false", int(record_profile::seed)},    {"off", int(record_profile::seed)},
}};

// The value as it can be shown on one line: at most 64 bytes, each byte
// outside printable ASCII as "?".
void put_shown_value(const char* text)
{
    int shown = 0;
    for (const char* p = text; *p != '\0' && shown < 64; ++p, ++shown) {
        const unsigned char c = static_cast<unsigned char>(*p);
        std::fputc(c >= 0x20 && c < 0x7f ? int(c) : '?', stderr);
    }
    if (text[shown] != '\0')
        std::fputs("...", stderr);
}

// The "unknown value" line for `text`, the value of switch `name`.
void report_unknown_value(const char* name, const char* text, const char* fallback_meaning)
{
    std::fprintf(stderr, "zonepull: %s: unknown value \"", name);
    put_shown_value(text);
    std::fprintf(stderr, "\"; %s\n", fallback_meaning);
}

// The decimal number at the start of `text` (one digit at least), when it
// is at most `most`: where its digits end, the value in `value`. Null when
// there is no digit or the number is larger.
const char* decimal_prefix(const char* text, uint64_t most, uint64_t& value)
{
    value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = unsigned(*p - '0');
        if (value > (most - digit) / 10)
            return nullptr;
        value = value * 10 + digit;
    }
    return p == text ? nullptr : p;
}

// The power of two a unit letter of a byte count stands for (nothing: 0),
// or -1 for any other character.
int unit_shift(char unit)
{
    switch (unit) {
    case '\0': case 'b': case 'B': return 0;
    case 'k': case 'K': return 10;
    case 'm': case 'M': return 20;
    case 'g': case 'G': return 30;
    default: return -1;
    }
}

// The text of switch `name`; null when it is unset or empty.
const char* setting_text(const char* name)
{
    const char* text = os.getenv(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

constexpr std::array<setting_word, 3> zonemd_words = {{
    {"off", int(zonemd_mode::off)}, {"check", int(zonemd_mode::check)},
    {"require", int(zonemd_mode::require)},
}};

// "full" or the switch words (an "on" word is full).
constexpr std::array<setting_word, 9> dnssec_words = {{
    {"full", 1}, {"1", 1}, {"yes", 1}, {"true", 1}, {"on", 1},
    {"0", 0}, {"no", 0}, {"false", 0}, {"off", 0},
}};

// Seconds since 1970 of a UTC time written YYYYMMDDHHmmSS; -1 when the text
// is not one (a field out of its range included).
int64_t utc_time_of(const char* text)
{
    int64_t f[6] = {};
    constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
    const char* p = text;
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < widths[i]; ++k, ++p) {
            if (*p < '0' || *p > '9')
                return -1;
            f[i] = f[i] * 10 + (*p - '0');
        }
    if (*p != '\0' || f[0] < 1970 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 ||
        f[3] > 23 || f[4] > 59 || f[5] > 60)
        return -1;
    // Days from the civil date (the proleptic Gregorian calendar).
    const int64_t y = f[0] - (f[1] <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_year = (153 * (f[1] + (f[1] > 2 ? -3 : 9)) + 2) / 5 + f[2] - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const int64_t days = era * 146097 + day_of_era - 719468;
    return days * 86400 + f[3] * 3600 + f[4] * 60 + f[5];
}

}  // namespace

int setting_choice(const char* name, std::span<const setting_word> words, int fallback,
                   const char* fallback_meaning)
{
    const char* text = setting_text(name);
    if (text == nullptr)
        return fallback;
    for (const setting_word& word : words)
        if (same_text_nocase(text, word.text))
            return word.value;
    report_unknown_value(name, text, fallback_meaning);
    return fallback;
}

bool setting_switch(const char* name, bool fallback)
{
    return setting_choice(name, switch_words, fallback ? 1 : 0,
                          fallback ? "taken as on" : "taken as off") != 0;
}

unsigned setting_seconds(const char* name, unsigned fallback, unsigned most)
{
    const char* text = setting_text(name);
    if (text == nullptr)
        return fallback;
    uint64_t seconds = 0;
    const char* end = decimal_prefix(text, most, seconds);
    if (end != nullptr && *end == '\0')
        return unsigned(seconds);
    char meaning[64];
    if (fallback == 0)
        std::snprintf(meaning, sizeof meaning, "the default, no bound, is used");
    else
        std::snprintf(meaning, sizeof meaning, "the default, %u seconds, is used", fallback);
    report_unknown_value(name, text, meaning);
    return fallback;
}

uint64_t setting_bytes(const char* name)
{
    const char* text = setting_text(name);
    if (text == nullptr)
        return 0;
    constexpr uint64_t most = uint64_t(1) << 62;
    uint64_t bytes = 0;
    const char* end = decimal_prefix(text, most, bytes);
    if (end != nullptr) {
        const int shift = unit_shift(*end);
        if (shift >= 0 && (*end == '\0' || end[1] == '\0') && bytes <= (most >> shift))
            return bytes << shift;
    }
    report_unknown_value(name, text, "the default, no bound, is used");
    return 0;
}

int64_t setting_utc_time(const char* name)
{
    const char* text = setting_text(name);
    if (text == nullptr)
        return -1;
    const int64_t seconds = utc_time_of(text);
    if (seconds < 0)
        report_unknown_value(name, text, "the current time is used");
    return seconds;
}

zonepull_settings read_settings()
{
    zonepull_settings settings;
    settings.profile = record_profile(setting_choice("ZONEPULL_PROFILE", profile_words,
                                                     int(record_profile::seed),
                                                     "the default profile, seed, is used"));
    // The modern profile takes many records per message unless told otherwise.
    settings.axfr_multi =
        setting_switch("ZONEPULL_AXFR_MULTI", settings.profile == record_profile::modern);
    settings.read_timeout =
        setting_seconds("ZONEPULL_TIMEOUT", DEFAULT_READ_TIMEOUT, MAX_READ_TIMEOUT);
    settings.max_bytes = setting_bytes("ZONEPULL_MAX_BYTES");
    settings.max_seconds = setting_seconds("ZONEPULL_MAX_SECONDS", 0, MAX_TRANSFER_SECONDS);
    settings.zonemd = zonemd_mode(setting_choice("ZONEPULL_ZONEMD", zonemd_words,
                                                 int(zonemd_mode::off), "no ZONEMD check"));
    settings.trust_anchor = setting_text("ZONEPULL_TRUST_ANCHOR");
    settings.dnssec_full =
        setting_choice("ZONEPULL_DNSSEC", dnssec_words, 0, "taken as off") != 0;
    settings.dnssec_time = setting_utc_time("ZONEPULL_DNSSEC_TIME");
    // Secondaries of today ask the difference first; the default profile's
    // file is the daemon's own, which nothing but a whole zone replaces.
    settings.ixfr = setting_switch("ZONEPULL_IXFR", settings.profile == record_profile::modern);
    return settings;
}

const char* read_key_setting() { return setting_text("ZONEPULL_TSIG_KEY"); }
