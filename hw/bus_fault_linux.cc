#include "hw/bus_fault_linux.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ktx {
namespace {

// Read by the handler without a lock: lock-free atomics only. A region is live while
// `first` is not 0; `end` is written before `first` and stays until `first` is 0.
struct Slot {
  std::atomic<uintptr_t> first{0};
  std::atomic<uintptr_t> end{0};  // one past the last byte
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the handler reads the table");

// A backend keeps a handful of mappings (one per BAR page range it touched).
constexpr size_t kSlots = 32;
Slot g_slots[kSlots];
std::mutex g_slots_writer;  // GuardRegion and UnguardRegion, never the handler
uintptr_t g_page_size = 4096;
struct sigaction g_previous {};

bool Guarded(uintptr_t address) {
  for (const Slot& slot : g_slots) {
    const uintptr_t first = slot.first.load(std::memory_order_acquire);
    if (first != 0 && address >= first && address < slot.end.load(std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// What the process did with SIGBUS before: a handler is called; the default action
// (or ignoring it) is put back, and the fault then recurs when the access is made
// again on return, while a signal sent by a process is raised again.
void PassOn(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  sigaction(signal, &g_previous, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

// Only async-signal-safe steps: the table's atomics, mmap, sigaction, raise.
void OnBusFault(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // si_code > 0: raised by the kernel for an access, si_addr the address.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (Guarded(address)) {
      void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
      if (mmap(page, g_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
               -1, 0) == page) {
        bus_fault_internal::faulted = 1;
        errno = saved_errno;
        return;  // the access is made again, on the zero page
      }
    }
  }
  errno = saved_errno;
  PassOn(signal, info, context);
}

}  // namespace

bool InstallBusFaultHandler() {
  static const bool installed = [] {
    g_page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusFault;
    // On the alternate stack where the previous handler expected one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &g_previous) == 0;
  }();
  return installed;
}

bool GuardRegion(const void* base, size_t length) {
  const auto first = reinterpret_cast<uintptr_t>(base);
  if (first == 0 || length == 0) return false;
  const std::lock_guard<std::mutex> hold(g_slots_writer);
  for (Slot& slot : g_slots) {
    if (slot.first.load(std::memory_order_relaxed) != 0) continue;
    slot.end.store(first + length, std::memory_order_relaxed);
    slot.first.store(first, std::memory_order_release);
    return true;
  }
  return false;
}

void UnguardRegion(const void* base) {
  const auto first = reinterpret_cast<uintptr_t>(base);
  const std::lock_guard<std::mutex> hold(g_slots_writer);
  for (Slot& slot : g_slots) {
    if (slot.first.load(std::memory_order_relaxed) == first) {
      slot.first.store(0, std::memory_order_release);
      return;
    }
  }
}

}  // namespace ktx
