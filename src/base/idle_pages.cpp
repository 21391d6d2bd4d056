#include "base/idle_pages.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ondrel {

namespace {

struct Span {
  uintptr_t begin, end;
};

struct ProgramSegments {
  std::vector<Span> read_only;  // whole pages of the segments that are never written
  bool relocated_code = false;
};

bool debugger_attached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  return false;
}

ProgramSegments program_segments() {
  ProgramSegments out;
  // The first object dl_iterate_phdr reports is the executable itself.
  dl_iterate_phdr(
      +[](dl_phdr_info* info, size_t, void* p) -> int {
        auto* o = static_cast<ProgramSegments*>(p);
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        Span relro{0, 0};
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_GNU_RELRO)
            relro = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
          if (ph.p_type != PT_DYNAMIC) continue;
          for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)))
              o->relocated_code = true;
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          Span s{(start + page - 1) & ~(page - 1), (start + ph.p_filesz) & ~(page - 1)};
          if (s.end <= s.begin) continue;
          // Relocated data made read-only after loading holds written pages.
          if (relro.end > relro.begin && s.begin < relro.end && relro.begin < s.end) continue;
          o->read_only.push_back(s);
        }
        return 1;
      },
      &out);
  return out;
}

}  // namespace

size_t release_program_bytes(const void* data, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return 0;
  ProgramSegments segs = program_segments();
  if (segs.relocated_code || debugger_attached()) return 0;
  for (const Span& s : segs.read_only)
    if (s.begin <= begin && end <= s.end)
      return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0 ? end - begin : 0;
  return 0;
}

IdlePagesReleased release_start_pages() {
  IdlePagesReleased out;
  ProgramSegments segs = program_segments();
  if (!segs.relocated_code && !debugger_attached()) {
    for (const Span& s : segs.read_only)
      if (::madvise(reinterpret_cast<void*>(s.begin), s.end - s.begin, MADV_DONTNEED) == 0)
        out.program_bytes += s.end - s.begin;
  }
  out.heap_trimmed = ::malloc_trim(0) != 0;
  return out;
}

}  // namespace ondrel
