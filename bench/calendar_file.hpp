// A calendar file for the benchmarks that run its road: ordinary events,
// folded lines, escapes and all, as a user's exported calendar has.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tavrin::bench {

// About `mib` MiB of events.
inline void write_calendar(const std::filesystem::path& file, int mib) {
  std::ofstream out(file, std::ios::binary);
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//calendar//EN\r\n";
  const std::size_t want = std::size_t(mib) << 20;
  std::size_t written = 0;
  char event[1024];
  for (int n = 0; written + 2048 < want; ++n) {
    const int length = std::snprintf(
        event, sizeof event,
        "BEGIN:VEVENT\r\nUID:event-%d@bench.example\r\nDTSTAMP:20270104T100000Z\r\n"
        "DTSTART:202701%02dT%02d0000Z\r\nDTEND:202701%02dT%02d3000Z\r\n"
        "SUMMARY:Planning round %d\\, \"quarterly\" review\r\nLOCATION:Room %d\r\n"
        "DESCRIPTION:Agenda for round %d: numbers\\, the roadmap and what comes next\r\n"
        " for the team; notes are kept in the shared folder under the round's na\r\n"
        " me\\, with the slides of the last meeting beside them.\r\nEND:VEVENT\r\n",
        n, 1 + n % 28, 8 + n % 9, 1 + n % 28, 8 + n % 9, n, n % 40, n);
    out.write(event, length);
    written += std::size_t(length);
  }
  out << "END:VCALENDAR\r\n";
}

}  // namespace tavrin::bench
