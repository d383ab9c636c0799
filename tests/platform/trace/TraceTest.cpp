/*
 * Sends trace events and checks both ways out: to a capture object in the process and to a USDT
 * probe in the binary. Captures nest, and an event goes to the innermost one alive; with none
 * alive, no capture records it. The probe test reads its own executable and searches its ELF
 * notes.
 */
#include "platform/trace/Trace.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qb::platform {
namespace {

TEST(TraceCapture, SeesEventsInOrderWhileItLives) {
  traceEvent(0x21081000, 1);  // nobody listens: dropped
  std::vector<TraceEvent> inner;
  {
    TraceCapture capture;
    traceEvent(0x21081010, 0);
    // An event from another thread is captured too; the join fixes its place in the order.
    std::thread([] { traceEvent(0x21081014, -200); }).join();
    {
      TraceCapture nested;
      traceEvent(0x21081018, 7);
      inner = nested.events();
    }
    traceEvent(0x2108101C, 0);
    EXPECT_EQ(capture.events(),
              (std::vector<TraceEvent>{{0x21081010, 0}, {0x21081014, -200}, {0x2108101C, 0}}));
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_EQ(inner, (std::vector<TraceEvent>{{0x21081018, 7}}));
  traceEvent(0x21081000, 2);  // after the capture is gone: no one to deliver to, no crash
}

// The probe must be in the binary for a tracer to attach: each call site leaves a
// ".note.stapsdt" note naming provider and probe.
TEST(TraceProbe, IsCompiledInAsUsdtProbeQuorbisEvent) {
  traceEvent(0x21081020, 0);
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_LE(header.e_shoff + std::size_t{header.e_shnum} * sizeof(Elf64_Shdr), image.size());

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  // Section names are offsets into this string table, which e_shstrndx picks out.
  const Elf64_Shdr& names = sections.at(header.e_shstrndx);
  bool found = false;
  for (const Elf64_Shdr& section : sections) {
    const char* name = image.data() + names.sh_offset + section.sh_name;
    if (std::strcmp(name, ".note.stapsdt") != 0) continue;
    const std::string notes(image.data() + section.sh_offset, section.sh_size);
    // The length is given since a plain C string would end at the first null: 7 letters, null, 5
    // letters, null make 14.
    found = notes.find(std::string("quorbis\0event\0", 14)) != std::string::npos;
  }
  EXPECT_TRUE(found) << "no USDT note for quorbis:event";
}

}  // namespace
}  // namespace qb::platform
