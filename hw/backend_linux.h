// The Linux backend. Raw 0xCF8/0xCFC cycles from user space would race with the
// kernel's own configuration cycles, so the configuration ports are served from
// sysfs: a write to 0xCF8 latches the address, a read of 0xCFC..0xCFF returns the
// bytes of <root>/bus/pci/devices/0000:BB:DD.F/config at the latched register.
// Physical memory inside a PCI memory BAR is reached through that device's
// resourceN file, any other address through /dev/mem.
//
// What it keeps, so that a listing costs one directory read instead of 65,536
// failing opens and a register access is a plain load or store:
// - which functions exist (one read of <root>/bus/pci/devices) and where their memory
//   BARs lie (their resource files), read again at the start of every pass over the
//   bus (a configuration read at a location below the one read before it); the list
//   of functions also when a lookup that opens a config file finds it older than
//   kBusTrustUs, and the BARs at the start and end of a confinement (an action).
//   Every kBarCheckMappings mappings the BAR the mapping falls in is compared with its
//   function's resource file, and the whole table read again when it moved or is
//   gone. A location that the pass's list does not hold costs no clock read and no
//   call into the kernel;
// - the pages of resourceN files it has mapped, until Close: a map request then only
//   hands out an address inside them, and the unmap gives nothing back. A 32-bit
//   access inside the BAR the last mapping was made for is served from its pages with
//   no map request at all (LoadKept32, StoreKept32), and counts toward the next look
//   at the BARs like a mapping.
//
// While a flash action drives a controller the backend is confined to that function's
// BAR5 (Confine): a request is served from its resource5 alone, never from another
// BAR or /dev/mem, and a function that has left the bus or whose BAR5 moved ends every
// request from then on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/backend.h"
#include "hw/bus_fault_linux.h"

namespace ktx {

class Clock;

class LinuxBackend : public Backend {
 public:
  // `sysfs_root` is normally "/sys"; `devmem` normally "/dev/mem". `clock` bounds how
  // long a lookup of the latched function is trusted (see kLookupTrustUs).
  LinuxBackend(std::string sysfs_root, std::string devmem, Clock& clock);
  explicit LinuxBackend(std::string sysfs_root = "/sys", std::string devmem = "/dev/mem");
  ~LinuxBackend() override;
  LinuxBackend(const LinuxBackend&) = delete;
  LinuxBackend& operator=(const LinuxBackend&) = delete;

  // Opens <root>/bus/pci/devices. False, with last_error() saying why, when there is
  // no PCI bus in sysfs.
  bool Open();
  void Close();
  bool IsOpen() const override { return devices_fd_ >= 0; }

  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override;
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override;
  uintptr_t MapPhysical(PhysMapRecord* record) override;
  bool UnmapPhysical(PhysMapRecord* record) override;
  // Confined, every access is made here, the map request included, and a fault of a
  // withdrawn page ends it as a failed access (see Confine); false then, with the map
  // request HwAccess makes next failing with the same account.
  bool LoadKept32(uint32_t physical, uint32_t* value) override {
    const uintptr_t at = KeptWord(physical);
    if (at == 0) return confined_ && LoadConfined(physical, value);
    const uint32_t word = LoadWord(at);
    if (TakeBusFault()) return Withdrawn();
    *value = word;
    return true;
  }
  bool StoreKept32(uint32_t physical, uint32_t value) override {
    const uintptr_t at = KeptWord(physical);
    if (at == 0) return confined_ && StoreConfined(physical, value);
    StoreWord(at, value);
    if (TakeBusFault()) return Withdrawn();
    return true;
  }

  // Confines every mapping to BAR5 of the function at `location` until Unconfine (or
  // Close): a request outside that BAR is refused, and /dev/mem is never opened. Where
  // BAR5 lies is read from the function's resource file, and the BAR5 and command
  // registers from its configuration space, at the first request and again at every
  // kConfinedCheckRequests-th, with no clock read: once the function has left the bus,
  // its BAR5 has moved (by the kernel or behind it) or its memory decoding is off, that
  // request and every later one fail, with a text that says so, until Unconfine. Up to
  // kConfinedCheckRequests - 1 requests after such a change still reach the pages
  // mapped before it. The pages mapped while confined are guarded (bus_fault_linux.h):
  // an access that faults because the kernel withdrew them (a driver claimed BAR5)
  // fails, and so does every later request, with kWithdrawnText.
  void Confine(uint16_t location);
  void Unconfine();
  // True once a confined request found the function gone, its BAR5 moved or its
  // mapping withdrawn.
  bool confined_target_lost() const { return confined_lost_; }
  static constexpr uint32_t kConfinedCheckRequests = 4096;
  static constexpr char kWithdrawnText[] =
      "the kernel withdrew the mapping of BAR5: a driver claimed it?";

  // Where the kernel's command line is read when securityfs cannot say whether the
  // kernel is locked down; normally "/proc/cmdline".
  void set_cmdline_path(std::string path) { cmdline_path_ = std::move(path); }

  // Why the last failing primitive failed, and what to do about it; kept until the
  // next failure.
  const std::string& last_error() const { return last_error_; }

  // The latched function's config file is opened at most once per this many
  // microseconds while the latch keeps naming that function, and afresh whenever it
  // names another one (a listing reads three registers at each location in a row).
  // The bytes themselves are read from the kernel on every access.
  static constexpr uint64_t kLookupTrustUs = 1000;
  // The list of functions is read again when a lookup moves to a function of the list
  // (or below the last location, a new pass) this long after the list was read.
  static constexpr uint64_t kBusTrustUs = 1000000;
  // Where the BAR of a mapping lies is checked again after this many mappings outside
  // a confinement, with no clock read on the way. A flash action is confined, and
  // sees its BAR5 every kConfinedCheckRequests requests instead.
  static constexpr uint32_t kBarCheckMappings = 4096;

 private:
  struct Bar {
    std::string device;  // sysfs name
    int index = 0;       // BAR number, the N of resourceN
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
  };
  struct KeptMapping;

  bool ReadConfig(uint16_t port, uint32_t* value, uint8_t width);
  bool LookUpLatched();
  void DropLatched();
  bool ListFunctions(std::vector<std::string>* names);
  bool ReadPresence(uint64_t now);
  bool Listed(uint16_t location) const {
    return (present_[location / 64] >> (location % 64) & 1) != 0;
  }
  [[gnu::noinline]] void ReadBars();
  // True when `bar` still lies where the table says, by its function's resource file.
  [[gnu::noinline]] bool BarStillAt(const Bar& bar) const;
  const Bar* FindBar(uint32_t physical, uint32_t length);
  uintptr_t MapBar(const Bar& bar, PhysMapRecord* record);
  // The slow and failing paths, kept out of the register access's own path.
  [[gnu::noinline]] bool MapNewPages(const Bar& bar, const PhysMapRecord* record);
  [[gnu::noinline, gnu::cold]] void RefuseBeyond4GiB(const PhysMapRecord& record);
  [[gnu::noinline, gnu::cold]] void RefuseOutsideConfined(uint64_t first);
  uintptr_t MapConfined(PhysMapRecord* record);
  // A confined access outside the kept window (or with a look at BAR5 due): the word
  // is found or mapped by MapConfined. When that is refused, the map request that
  // follows for it fails the same way.
  [[gnu::noinline]] bool LoadConfined(uint32_t physical, uint32_t* value);
  [[gnu::noinline]] bool StoreConfined(uint32_t physical, uint32_t value);
  uintptr_t ConfinedWord(uint32_t physical);
  // A guarded access faulted: the mapping is gone for good. Always false.
  [[gnu::noinline, gnu::cold]] bool Withdrawn();
  void GuardKept(size_t index);
  void UnguardKept();
  [[gnu::noinline]] bool CheckConfined();
  uintptr_t MapFile(const std::string& path, uint64_t file_offset, PhysMapRecord* record);
  bool Fail(const std::string& text);
  std::string DescribeRefusal(int error, const std::string& path, uint64_t physical,
                              const Bar* bar) const;
  void DropKeptMappings();
  // Where the word at `physical` lies in the kept window, and one request counted
  // toward the next look at the BARs; 0 when it takes a map request (outside the
  // window, no window, or a look is due).
  uintptr_t KeptWord(uint32_t physical) {
    if (physical < window_first_ || uint64_t{physical} + 3 > window_last_) return 0;
    uint32_t& budget = confined_ ? confined_until_check_ : bars_until_check_;
    if (budget == 0) return 0;
    --budget;
    return window_base_ + (physical - window_first_);
  }
  void ForgetWindow() {
    window_first_ = 1;
    window_last_ = 0;
    window_base_ = 0;
  }

  std::string root_;
  std::string devices_;  // <root>/bus/pci/devices
  std::string devmem_;
  std::string cmdline_path_ = "/proc/cmdline";
  Clock& clock_;
  int devices_fd_ = -1;

  uint32_t latched_ = 0;           // last value written to 0xCF8
  int latched_location_ = -1;      // function the lookup below belongs to; -1 none
  int latched_fd_ = -1;            // its config file; -1 when the function is absent
  bool latched_unlisted_ = false;  // absent from the list below: no file to open
  uint64_t latched_lookup_us_ = 0;

  // Functions present at the last read of the devices folder, one bit per location.
  std::vector<uint64_t> present_;
  bool presence_read_ = false;
  uint64_t presence_us_ = 0;
  int last_location_ = -1;  // location of the last configuration lookup

  std::vector<Bar> bars_;  // memory BARs 0-5 of every function
  bool bars_read_ = false;
  uint32_t bars_until_check_ = 0;  // mappings before the table is read again
  size_t bar_hint_ = 0;            // the BAR that served the last mapping
  std::vector<KeptMapping> kept_;
  size_t kept_hint_ = 0;
  // The BAR the last mapping was made for, and bars_reads_ then: a Bar is only ever
  // changed or moved by a new read of the table (or of the confined BAR5), which
  // counts up bars_reads_.
  const Bar* hint_bar_ = nullptr;
  uint64_t hint_bars_read_ = 0;
  uint64_t bars_reads_ = 0;
  // The kept pages of the last mapping, cut to the BAR it was made for: physical
  // addresses window_first_..window_last_ (empty when first > last) lie at
  // window_base_ on. Forgotten whenever the BARs are to be read again, the
  // confinement changes or a confined check fails.
  uint64_t window_first_ = 1;
  uint64_t window_last_ = 0;
  uintptr_t window_base_ = 0;

  bool confined_ = false;
  std::string confined_device_;        // sysfs name of the confined function
  uint64_t confined_start_ = 0;        // where its BAR5 lay at the first request; 0 before
  uint64_t confined_end_ = 0;          // inclusive
  uint32_t confined_until_check_ = 0;  // requests before the next look at its BAR5
  bool confined_lost_ = false;
  std::string confined_lost_text_;
  // A confined access ConfinedWord could not map: the map request for the same
  // address that follows it fails with the account already given, not tried again.
  bool refused_pending_ = false;
  uint64_t refused_physical_ = 0;
  Bar confined_bar_;  // BAR5 of the confined function, where it lay at the first request

  std::string last_error_;
};

// What is known when the kernel refuses a mapping; DescribeMapRefusal turns it into
// a message that says why and what to do.
struct MapRefusal {
  int error = 0;     // errno of the open or mmap
  std::string path;  // the resourceN file or /dev/mem
  uint32_t physical = 0;
  std::string device;    // sysfs name of the BAR's function; empty for /dev/mem
  int bar = -1;          // BAR number; -1 for /dev/mem
  std::string driver;    // driver bound to the function, if any
  std::string lockdown;  // active lockdown mode ("integrity", "confidentiality"), or empty
  // Where `lockdown` was read when not from securityfs ("the kernel's command line").
  std::string lockdown_source;
  bool root = false;
  std::string sysfs_root;
};
std::string DescribeMapRefusal(const MapRefusal& refusal);

// The lockdown mode the kernel enforces, as securityfs (<sysfs_root>/kernel/security)
// says: "integrity", "confidentiality", or empty for none (also when the lockdown
// module is not active). False, *mode empty, when securityfs is not mounted.
bool ReadLockdownMode(const std::string& sysfs_root, std::string* mode);

// The lockdown mode a kernel command line asks for: the highest of its
// "lockdown=integrity" and "lockdown=confidentiality", as the kernel keeps the
// highest; empty when it asks for none.
std::string LockdownFromCommandLine(const std::string& cmdline);

// A PCI function's sysfs name: "0000:BB:DD.F", lower-case hexadecimal.
std::string SysfsName(uint16_t location);

}  // namespace ktx
