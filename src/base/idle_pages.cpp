/*
 * Gives memory back to the kernel by finding file-backed pages that were never written and
 * dropping them with madvise. loaded_segments walks the loader's program headers and yields spans
 * of whole pages; the three public functions drop all of those spans or a range lying inside one.
 * Each asks debugger_attached before dropping program pages, because the next touch reads the
 * file's bytes again and any change made in memory would be lost.
 */
#include "base/idle_pages.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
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
  // The label is ten characters long, so "TracerPid:\t0" leaves "\t0", which std::stol reads as 0:
  // no tracer. An unreadable status file also counts as no debugger.
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  return false;
}

// The read-only segments of the executable (the first object the loader
// reports), or of every loaded object: an object whose code is relocated in
// place is left out (the executable's own marks the whole answer), as is
// the kernel's vDSO.
ProgramSegments loaded_segments(bool every_object) {
  struct Walk {
    ProgramSegments out;
    bool every;
  } walk{{}, every_object};
  dl_iterate_phdr(
      +[](dl_phdr_info* info, size_t, void* p) -> int {
        auto* w = static_cast<Walk*>(p);
        // A nonzero return ends dl_iterate_phdr, so 1 stops after the executable and 0 goes on to
        // the next object.
        const int next = w->every ? 0 : 1;
        if (w->every && info->dlpi_name && std::string_view(info->dlpi_name).find("vdso") != std::string_view::npos)
          return next;
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        Span relro{0, 0};
        bool textrel = false;
        // A first pass over all headers, since the relro range and the relocation mark must both
        // be known before a load segment is judged.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_GNU_RELRO)
            relro = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
          if (ph.p_type != PT_DYNAMIC) continue;
          for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) textrel = true;
        }
        if (textrel) {
          if (!w->every) w->out.relocated_code = true;
          return next;
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // Rounded inwards so that no page shared with a neighbour is dropped: with 4096-byte
          // pages, start 0x1234 and file size 0x3000 give 0x2000 to 0x4000.
          Span s{(start + page - 1) & ~(page - 1), (start + ph.p_filesz) & ~(page - 1)};
          if (s.end <= s.begin) continue;
          // Relocated data made read-only after loading holds written pages.
          if (relro.end > relro.begin && s.begin < relro.end && relro.begin < s.end) continue;
          w->out.read_only.push_back(s);
        }
        return next;
      },
      &walk);
  return walk.out;
}

size_t release_spans(const std::vector<Span>& spans) {
  // A span that madvise refuses adds nothing, and the others are still tried.
  size_t bytes = 0;
  for (const Span& s : spans)
    if (::madvise(reinterpret_cast<void*>(s.begin), s.end - s.begin, MADV_DONTNEED) == 0) bytes += s.end - s.begin;
  return bytes;
}

}  // namespace

size_t release_program_bytes(const void* data, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return 0;
  ProgramSegments segs = loaded_segments(false);
  if (segs.relocated_code || debugger_attached()) return 0;
  // The range must lie inside one span; one that crosses two segments is left alone.
  for (const Span& s : segs.read_only)
    if (s.begin <= begin && end <= s.end)
      return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0 ? end - begin : 0;
  return 0;
}

IdlePagesReleased release_start_pages() {
  IdlePagesReleased out;
  ProgramSegments segs = loaded_segments(false);
  // Relocated code or a debugger holds back only the program's pages; the heap is trimmed either
  // way.
  if (!segs.relocated_code && !debugger_attached()) out.program_bytes = release_spans(segs.read_only);
  out.heap_trimmed = ::malloc_trim(0) != 0;
  return out;
}

size_t release_loaded_code_pages() {
  if (debugger_attached()) return 0;
  return release_spans(loaded_segments(true).read_only);
}

}  // namespace ondrel
