/*
 * Validates an RFC 3339 date-time by walking the string once with a position that digits and take
 * advance. Each field's range is checked as soon as it is read, and nothing may follow the offset.
 */
#include "self_update/rfc3339.hpp"

namespace kiv::self_update {

namespace {

// Reads exactly `n` digits at `pos`, advancing it; -1 when they are not there.
int digits(std::string_view s, std::size_t& pos, std::size_t n) {
    // Running past the end returns -1, which every caller's range check refuses.
    if (pos + n > s.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

bool take(std::string_view s, std::size_t& pos, char a, char b = '\0') {
    // With b left as '\0', only a is accepted, so take(s, pos, ':') matches just a colon.
    if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
    ++pos;
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024 and 2000 are leap years but 1900 is not, so 1900-02-29 fails the day
    // check.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int year = digits(s, pos, 4);
    if (year < 0 || !take(s, pos, '-')) return false;
    int month = digits(s, pos, 2);
    if (month < 1 || month > 12 || !take(s, pos, '-')) return false;
    int day = digits(s, pos, 2);
    if (day < 1 || day > days_in_month(year, month)) return false;
    if (!take(s, pos, 'T', 't')) return false;
    int hour = digits(s, pos, 2);
    if (hour < 0 || hour > 23 || !take(s, pos, ':')) return false;
    int minute = digits(s, pos, 2);
    if (minute < 0 || minute > 59 || !take(s, pos, ':')) return false;
    int second = digits(s, pos, 2);
    // A second of 60 is accepted at any hour and minute.
    if (second < 0 || second > 60) return false;
    if (take(s, pos, '.')) {
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return false;
    }
    if (take(s, pos, 'Z', 'z')) return pos == s.size();
    if (!take(s, pos, '+', '-')) return false;
    int offset_hour = digits(s, pos, 2);
    if (offset_hour < 0 || offset_hour > 23 || !take(s, pos, ':')) return false;
    int offset_minute = digits(s, pos, 2);
    return offset_minute >= 0 && offset_minute <= 59 && pos == s.size();
}

}  // namespace kiv::self_update
