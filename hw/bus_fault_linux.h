// Mappings the kernel may take back while they are in use. A PCI resource file's pages
// are withdrawn when a driver claims the region (strict /dev/mem), and a mapped file
// that is cut short loses its pages beyond the new end; the next access to such a page
// raises SIGBUS, which would end the process in the middle of a flash action.
//
// A region handed to GuardRegion is watched by a SIGBUS handler of this process: a
// fault at an address inside it puts a private zero page in place of the withdrawn
// page, so that the access completes (a load reads 0, a store goes nowhere), and notes
// the fault for the thread that made it, which asks TakeBusFault() after each access.
// A SIGBUS anywhere else, or one sent by another process, goes where it went before
// the handler was installed (by default it ends the process).
#pragma once

#include <signal.h>

#include <cstddef>

namespace ktx {

namespace bus_fault_internal {
// Set by the handler on the thread whose access faulted; read and cleared by it.
inline thread_local volatile sig_atomic_t faulted = 0;
}  // namespace bus_fault_internal

// Installs the handler, once per process. False when the system refused it (a fault
// in a guarded region then ends the process as before).
bool InstallBusFaultHandler();

// Watches [base, base + length) until UnguardRegion(base). False when every slot of
// the handler's table is taken (a fault there then ends the process as before).
bool GuardRegion(const void* base, size_t length);
void UnguardRegion(const void* base);

// True once after an access of this thread to a guarded region faulted since the last
// call. Ask after each access, before its value is used.
inline bool TakeBusFault() {
  if (bus_fault_internal::faulted == 0) return false;
  bus_fault_internal::faulted = 0;
  return true;
}

}  // namespace ktx
