#include "hw/backend_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hw/clock.h"
#include "hw/pci.h"
#include "hw/scoped_fd.h"

namespace ktx {
namespace {

constexpr uint64_t kIoResourceMem = 0x200;  // IORESOURCE_MEM in a sysfs resource line
constexpr int kStandardBars = 6;            // resource lines 0-5 are BAR0-BAR5
constexpr size_t kSysfsNameLength = 12;     // "0000:BB:DD.F"
constexpr size_t kLocations = 0x10000;

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

// Errors that mean the function is not there (or has just gone).
bool IsAbsence(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO;
}

// Reads a small sysfs file whole; false, with errno saying why, when it cannot be
// opened or read (ENODEV: the function left the bus after the open).
bool ReadSmallFile(const std::string& path, std::string* text) {
  const ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

// Where the memory BAR of line `index` of a sysfs resource file lies; false when that
// line is not a memory BAR the kernel has placed below 4 GiB.
bool MemoryBarAt(const std::string& text, int index, uint64_t* start, uint64_t* end) {
  const char* line = text.c_str();
  for (int skipped = 0; skipped < index && line != nullptr; ++skipped) {
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  unsigned long long first = 0, last = 0, flags = 0;
  if (line == nullptr || std::sscanf(line, "%llx %llx %llx", &first, &last, &flags) != 3 ||
      (flags & kIoResourceMem) == 0 || last <= first || last >= 0x100000000ull) {
    return false;
  }
  *start = first;
  *end = last;
  return true;
}

}  // namespace

// Pages of one resourceN file, mapped until Close.
struct LinuxBackend::KeptMapping {
  std::string device;
  int index = 0;
  uint64_t bar_start = 0;  // where the BAR lay when it was mapped
  uint64_t physical = 0;   // physical address at base
  uint64_t length = 0;     // bytes, whole pages
  uint8_t* base = nullptr;
  bool guarded = false;  // watched for withdrawn pages (GuardRegion) while confined
};

std::string SysfsName(uint16_t location) { return kPciDomainPrefix + LocationText(location); }

LinuxBackend::LinuxBackend(std::string sysfs_root, std::string devmem, Clock& clock)
    : root_(std::move(sysfs_root)),
      devices_(root_ + "/bus/pci/devices"),
      devmem_(std::move(devmem)),
      clock_(clock) {}

LinuxBackend::LinuxBackend(std::string sysfs_root, std::string devmem)
    : LinuxBackend(std::move(sysfs_root), std::move(devmem), RealClock()) {}

LinuxBackend::~LinuxBackend() { Close(); }

bool LinuxBackend::Open() {
  Close();
  devices_fd_ = open(devices_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (devices_fd_ < 0) {
    return Fail("cannot open " + devices_ + ": " + std::strerror(errno) +
                " (no PCI bus in sysfs; is /sys mounted?)");
  }
  return true;
}

void LinuxBackend::Close() {
  Unconfine();
  DropLatched();
  DropKeptMappings();
  latched_ = 0;
  last_location_ = -1;
  presence_read_ = false;
  bars_read_ = false;
  bars_.clear();
  if (devices_fd_ >= 0) close(devices_fd_);
  devices_fd_ = -1;
}

void LinuxBackend::DropKeptMappings() {
  ForgetWindow();
  UnguardKept();
  for (const KeptMapping& kept : kept_) munmap(kept.base, static_cast<size_t>(kept.length));
  kept_.clear();
  kept_hint_ = 0;
}

bool LinuxBackend::Fail(const std::string& text) {
  last_error_ = text;
  return false;
}

void LinuxBackend::DropLatched() {
  if (latched_fd_ >= 0) close(latched_fd_);
  latched_fd_ = -1;
  latched_location_ = -1;
  latched_unlisted_ = false;
}

bool LinuxBackend::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  if (!IsOpen()) return Fail("the Linux backend is closed");
  if (port != kPciAddressPort || width != 4) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "cannot write port 0x%04X, width %u: the Linux backend serves only the "
                  "configuration address port 0xCF8, width 4",
                  port, width);
    return Fail(text);
  }
  latched_ = value;
  return true;
}

bool LinuxBackend::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  if (!IsOpen()) return Fail("the Linux backend is closed");
  if (port == kPciAddressPort && width == 4) {
    *value = latched_;
    return true;
  }
  const bool data_port = port >= kPciDataPort && port <= kPciDataPort + 3;
  if (data_port && (width == 1 || width == 2 || width == 4) && (port - kPciDataPort) + width <= 4) {
    return ReadConfig(port, value, width);
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "cannot read port 0x%04X, width %u: the Linux backend serves only the "
                "configuration ports 0xCF8 and 0xCFC-0xCFF",
                port, width);
  return Fail(text);
}

// The sysfs names of the functions in PCI domain 0000, read from the devices folder.
bool LinuxBackend::ListFunctions(std::vector<std::string>* names) {
  // Opened anew, so that the folder is read from its top each time.
  const int fd = openat(devices_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* opened = fd >= 0 ? fdopendir(fd) : nullptr;
  if (opened == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return Fail("cannot read " + devices_ + ": " + std::strerror(error));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, closedir);
  names->clear();
  while (const dirent* entry = readdir(dir.get())) {
    uint16_t location = 0;
    if (std::strlen(entry->d_name) == kSysfsNameLength && ParseLocation(entry->d_name, &location)) {
      names->push_back(entry->d_name);
    }
  }
  return true;
}

bool LinuxBackend::ReadPresence(uint64_t now) {
  std::vector<std::string> names;
  if (!ListFunctions(&names)) return false;
  present_.assign(kLocations / 64, 0);
  for (const std::string& name : names) {
    uint16_t location = 0;
    ParseLocation(name, &location);  // ListFunctions keeps only names it reads
    present_[location / 64] |= uint64_t{1} << (location % 64);
  }
  presence_read_ = true;
  presence_us_ = now;
  bars_read_ = false;  // a new look at the bus: the BARs are read again when next needed
  ForgetWindow();
  return true;
}

bool LinuxBackend::LookUpLatched() {
  const auto location = static_cast<uint16_t>(latched_ >> 8);
  // The clock is read only where it decides something: a listing reads the vendor ID
  // at each of 65,536 locations, nearly all of them unlisted.
  if (location == latched_location_ && latched_unlisted_) return true;
  // A walk visits the locations in rising order: one that starts again below the
  // last location looked up is a new pass over the bus, and sees the bus anew.
  const bool new_pass = static_cast<int>(location) < last_location_;
  // Further up in the same pass, a location the pass's list does not hold reads as
  // no function without a look at the clock or the kernel: the list is read again by
  // time only where a config file would be opened anyway.
  if (presence_read_ && !new_pass && !Listed(location)) {
    DropLatched();
    last_location_ = location;
    latched_location_ = location;
    latched_unlisted_ = true;
    return true;
  }
  const uint64_t now = clock_.NowUs();
  if (location == latched_location_ && now - latched_lookup_us_ < kLookupTrustUs) return true;
  last_location_ = location;
  if (!presence_read_ || new_pass || now - presence_us_ >= kBusTrustUs) {
    if (!ReadPresence(now)) return false;
  }
  DropLatched();
  int fd = -1;
  const bool listed = Listed(location);
  if (listed) {
    const std::string path = SysfsName(location) + "/config";
    fd = openat(devices_fd_, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && !IsAbsence(errno)) {
      return Fail("cannot open " + devices_ + "/" + path + ": " + std::strerror(errno));
    }
  }
  latched_fd_ = fd;
  latched_location_ = location;
  latched_unlisted_ = !listed;
  latched_lookup_us_ = now;
  return true;
}

bool LinuxBackend::ReadConfig(uint16_t port, uint32_t* value, uint8_t width) {
  if ((latched_ & kPciEnableBit) == 0) {
    return Fail("configuration data port read while 0xCF8 holds " + Hex32(latched_) +
                " (enable bit clear)");
  }
  if (!LookUpLatched()) return false;
  uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (latched_fd_ >= 0) {
    const off_t offset = (latched_ & 0xFC) + (port - kPciDataPort);
    ssize_t n;
    do {
      n = pread(latched_fd_, bytes, width, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (!IsAbsence(errno)) {
        return Fail("cannot read " + devices_ + "/" + SysfsName(latched_location_) +
                    "/config: " + std::strerror(errno));
      }
      DropLatched();  // gone since it was opened: reads as no function
    } else {
      // Bytes beyond what the kernel lets this user read (64 for non-root) read as
      // all ones, like a register no function answers.
      std::memset(bytes + n, 0xFF, static_cast<size_t>(4 - n));
    }
  }
  uint32_t result = 0;
  for (int i = width - 1; i >= 0; --i) result = result << 8 | bytes[i];
  *value = result;
  return true;
}

bool LinuxBackend::BarStillAt(const Bar& bar) const {
  std::string text;
  uint64_t start = 0, end = 0;
  return ReadSmallFile(devices_ + "/" + bar.device + "/resource", &text) &&
         MemoryBarAt(text, bar.index, &start, &end) && start == bar.start && end == bar.end;
}

void LinuxBackend::ReadBars() {
  std::vector<std::string> names;
  // A folder that cannot be read leaves the table as it was, to be read again at the
  // next mapping.
  ForgetWindow();
  bars_until_check_ = 1;
  if (!ListFunctions(&names)) return;
  bars_.clear();
  bar_hint_ = 0;
  bars_read_ = true;
  ++bars_reads_;
  bars_until_check_ = kBarCheckMappings;
  for (const std::string& device : names) {
    std::string text;
    if (!ReadSmallFile(devices_ + "/" + device + "/resource", &text)) continue;
    const char* line = text.c_str();
    for (int index = 0; index < kStandardBars && *line != '\0'; ++index) {
      unsigned long long start = 0, end = 0, flags = 0;
      if (std::sscanf(line, "%llx %llx %llx", &start, &end, &flags) == 3 &&
          (flags & kIoResourceMem) != 0 && end > start) {
        bars_.push_back(Bar{device, index, start, end});
      }
      const char* next = std::strchr(line, '\n');
      if (next == nullptr) break;
      line = next + 1;
    }
  }
}

const LinuxBackend::Bar* LinuxBackend::FindBar(uint32_t physical, uint32_t length) {
  // No clock read here: a register access is a plain load or store, and the BAR table
  // is read again at the start of every pass over the bus; every kBarCheckMappings
  // mappings the BAR a mapping falls in is compared with its function's resource file.
  const uint64_t first = physical;
  const uint64_t last = static_cast<uint64_t>(physical) + length - 1;
  const auto holds = [&](const Bar& bar) { return first >= bar.start && last <= bar.end; };
  if (!bars_read_) {
    ReadBars();
  } else if (bars_until_check_ == 0) {
    const auto bar = std::find_if(bars_.begin(), bars_.end(), holds);
    if (bar != bars_.end() && BarStillAt(*bar)) {
      bars_until_check_ = kBarCheckMappings;
    } else {
      ReadBars();
    }
  }
  --bars_until_check_;
  // The SPI engine maps the same window word after word.
  if (bar_hint_ < bars_.size() && holds(bars_[bar_hint_])) return &bars_[bar_hint_];
  for (size_t i = 0; i < bars_.size(); ++i) {
    if (holds(bars_[i])) {
      bar_hint_ = i;
      return &bars_[i];
    }
  }
  return nullptr;
}

uintptr_t LinuxBackend::MapPhysical(PhysMapRecord* record) {
  if (!IsOpen()) {
    Fail("the Linux backend is closed");
    return 0;
  }
  const uint64_t physical = record->physical;
  const uint64_t length = record->length;
  if (length == 0 || physical + length > 0x100000000ull) {
    RefuseBeyond4GiB(*record);
    return 0;
  }
  if (confined_) {
    if (refused_pending_ && record->physical == refused_physical_) {
      refused_pending_ = false;  // last_error_ holds the account of that refusal
      return 0;
    }
    return MapConfined(record);
  }
  if (const Bar* bar = FindBar(static_cast<uint32_t>(physical), static_cast<uint32_t>(length))) {
    return MapBar(*bar, record);
  }
  return MapFile(devmem_, physical, record);
}

void LinuxBackend::RefuseBeyond4GiB(const PhysMapRecord& record) {
  Fail("cannot map " + std::to_string(record.length) + " bytes at " +
       Hex32(static_cast<uint32_t>(record.physical)) + ": outside the first 4 GiB");
}

void LinuxBackend::RefuseOutsideConfined(uint64_t first) {
  Fail("cannot map physical address " + Hex32(static_cast<uint32_t>(first)) + ": it lies outside " +
       "BAR5 of " + confined_device_ + " (" + Hex32(static_cast<uint32_t>(confined_start_)) + "-" +
       Hex32(static_cast<uint32_t>(confined_end_)) +
       "), the only registers a flash action on it touches");
}

void LinuxBackend::Confine(uint16_t location) {
  InstallBusFaultHandler();
  bars_read_ = false;  // an action starts: the BAR table is read again when next needed
  ForgetWindow();
  confined_ = true;
  confined_device_ = SysfsName(location);
  confined_start_ = confined_end_ = 0;
  confined_until_check_ = 0;
  confined_lost_ = false;
  refused_pending_ = false;
}

void LinuxBackend::Unconfine() {
  bars_read_ = false;
  ForgetWindow();
  UnguardKept();
  confined_ = false;
  confined_lost_ = false;
  refused_pending_ = false;
}

void LinuxBackend::GuardKept(size_t index) {
  KeptMapping& kept = kept_[index];
  if (!kept.guarded) kept.guarded = GuardRegion(kept.base, static_cast<size_t>(kept.length));
}

void LinuxBackend::UnguardKept() {
  for (KeptMapping& kept : kept_) {
    if (kept.guarded) UnguardRegion(kept.base);
    kept.guarded = false;
  }
}

uintptr_t LinuxBackend::ConfinedWord(uint32_t physical) {
  PhysMapRecord record;
  record.length = 4;
  record.physical = physical;
  const uintptr_t at = MapConfined(&record);
  refused_pending_ = at == 0;
  refused_physical_ = physical;
  return at;
}

bool LinuxBackend::LoadConfined(uint32_t physical, uint32_t* value) {
  const uintptr_t at = ConfinedWord(physical);
  if (at == 0) return false;
  const uint32_t word = LoadWord(at);
  if (TakeBusFault()) return Withdrawn();
  *value = word;
  return true;
}

bool LinuxBackend::StoreConfined(uint32_t physical, uint32_t value) {
  const uintptr_t at = ConfinedWord(physical);
  if (at == 0) return false;
  StoreWord(at, value);
  if (TakeBusFault()) return Withdrawn();
  return true;
}

bool LinuxBackend::Withdrawn() {
  // The zero pages the handler put in are given back with the rest: a later mapping
  // (a listing after the action) asks the kernel again, which refuses while the
  // driver holds BAR5.
  DropKeptMappings();
  if (confined_) {
    confined_lost_ = true;
    confined_lost_text_ = kWithdrawnText;
  }
  return Fail(kWithdrawnText);
}

// Where the confined function's BAR5 lies now, by the kernel's resource file and by
// the function's own configuration space, against where it lay at the first request,
// and whether the function decodes memory at all. False, for good, when the function
// has gone, its BAR5 is elsewhere or memory decoding is off.
bool LinuxBackend::CheckConfined() {
  ForgetWindow();
  const std::string folder = devices_ + "/" + confined_device_;
  const bool first = confined_start_ == 0;
  const std::string untouched =
      first ? "its registers are not touched" : "its registers are not touched any more";
  confined_lost_ = true;  // until every look below has passed
  const auto unreadable = [&](const std::string& file, int error) {
    if (IsAbsence(error)) {
      return Fail(confined_device_ + " has left the PCI bus (" + folder +
                  " is gone): its registers are not touched any more");
    }
    return Fail("cannot read " + folder + "/" + file + ": " + std::strerror(error) + "; the " +
                "registers of " + confined_device_ + " are not touched any more");
  };
  std::string text;
  if (!ReadSmallFile(folder + "/resource", &text)) return unreadable("resource", errno);
  uint64_t start = 0, end = 0;
  const bool memory = MemoryBarAt(text, 5, &start, &end);
  if (first && !memory) {
    return Fail("BAR5 of " + confined_device_ +
                " is not a memory BAR the kernel has placed: its registers are not touched");
  }
  if (!first && (!memory || start != confined_start_)) {
    const std::string now = memory ? "moved from " + Hex32(static_cast<uint32_t>(confined_start_)) +
                                         " to " + Hex32(static_cast<uint32_t>(start))
                                   : "is no longer a memory BAR";
    return Fail("BAR5 of " + confined_device_ + " " + now +
                " (the function left the bus and came back): its registers are not touched any "
                "more; list the controllers again");
  }
  // A write to the configuration space (setpci) changes neither the resource file nor
  // the pages mapped from it: the registers there would answer nothing.
  uint8_t command[2] = {0, 0};
  uint8_t bar5[4] = {0, 0, 0, 0};
  {
    const ScopedFd config(open((folder + "/config").c_str(), O_RDONLY | O_CLOEXEC));
    if (config.get() < 0) return unreadable("config", errno);
    const auto read_at = [&](uint8_t* bytes, size_t count, uint8_t reg) {
      ssize_t n;
      do {
        n = pread(config.get(), bytes, count, reg);
      } while (n < 0 && errno == EINTR);
      if (n >= 0 && static_cast<size_t>(n) < count) errno = EIO;
      return n == static_cast<ssize_t>(count);
    };
    if (!read_at(command, sizeof command, kPciCommand) || !read_at(bar5, sizeof bar5, kPciBar5)) {
      return unreadable("config", errno);
    }
  }
  const auto command_word = static_cast<uint16_t>(command[0] | command[1] << 8);
  if ((command_word & kPciCommandMemorySpace) == 0) {
    char word[8];
    std::snprintf(word, sizeof word, "0x%04X", command_word);
    return Fail("memory decoding of " + confined_device_ +
                (first ? " is off" : " was turned off behind the kernel") + " (command register " +
                word + "): BAR5 answers nothing, so " + untouched);
  }
  const uint32_t configured =
      (static_cast<uint32_t>(bar5[0]) | static_cast<uint32_t>(bar5[1]) << 8 |
       static_cast<uint32_t>(bar5[2]) << 16 | static_cast<uint32_t>(bar5[3]) << 24) &
      ~kPciBarFlagMask;
  if (configured != static_cast<uint32_t>(start)) {
    return Fail("BAR5 of " + confined_device_ +
                " was moved behind the kernel (its configuration space says " + Hex32(configured) +
                ", the kernel placed it at " + Hex32(static_cast<uint32_t>(start)) +
                "): " + untouched);
  }
  confined_lost_ = false;
  if (first) {
    confined_start_ = start;
    confined_end_ = end;
    confined_bar_ = Bar{confined_device_, 5, start, end};
    ++bars_reads_;
  }
  confined_until_check_ = kConfinedCheckRequests;
  return true;
}

uintptr_t LinuxBackend::MapConfined(PhysMapRecord* record) {
  if (confined_lost_) {
    Fail(confined_lost_text_);
    return 0;
  }
  if (confined_until_check_ == 0 && !CheckConfined()) {
    confined_lost_text_ = last_error_;
    return 0;
  }
  --confined_until_check_;
  const uint64_t first = record->physical;
  const uint64_t last = first + record->length - 1;
  if (first < confined_start_ || last > confined_end_) {
    RefuseOutsideConfined(first);
    return 0;
  }
  const uintptr_t mapped = MapBar(confined_bar_, record);
  if (mapped != 0) GuardKept(kept_hint_);
  return mapped;
}

// Maps the pages of `bar`'s resource file that hold the record's range and keeps them;
// false (with the reason kept) when the kernel refuses.
bool LinuxBackend::MapNewPages(const Bar& bar, const PhysMapRecord* record) {
  const uint64_t physical = record->physical;
  // Offset 0 of resourceN is the page holding the BAR's start.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t first_page = physical & ~(page - 1);
  const uint64_t map_length = ((physical + record->length + page - 1) & ~(page - 1)) - first_page;
  const uint64_t file_offset = first_page - (bar.start & ~(page - 1));
  const std::string path = devices_ + "/" + bar.device + "/resource" + std::to_string(bar.index);
  const ScopedFd fd(open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
  if (fd.get() < 0) {
    Fail(DescribeRefusal(errno, path, physical, &bar));
    return false;
  }
  // A page wholly beyond the end of the file would fault on the first access.
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    Fail(DescribeRefusal(errno, path, physical, &bar));
    return false;
  }
  const uint64_t file_pages = (static_cast<uint64_t>(status.st_size) + page - 1) & ~(page - 1);
  if (file_offset + map_length > file_pages) {
    Fail("cannot map physical address " + Hex32(static_cast<uint32_t>(physical)) + " through " +
         path + ": the file holds " + std::to_string(status.st_size) +
         " bytes, the mapping needs " + std::to_string(file_offset + map_length));
    return false;
  }
  void* base = mmap(nullptr, map_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                    static_cast<off_t>(file_offset));
  if (base == MAP_FAILED) {
    Fail(DescribeRefusal(errno, path, physical, &bar));
    return false;
  }
  kept_.push_back(KeptMapping{bar.device, bar.index, bar.start, first_page, map_length,
                              static_cast<uint8_t*>(base)});
  return true;
}

uintptr_t LinuxBackend::MapBar(const Bar& bar, PhysMapRecord* record) {
  const uint64_t physical = record->physical;
  const auto covers = [&](const KeptMapping& kept) {
    return kept.bar_start == bar.start && kept.index == bar.index && physical >= kept.physical &&
           physical + record->length <= kept.physical + kept.length && kept.device == bar.device;
  };
  size_t found = kept_.size();
  // The same BAR as the last mapping, unchanged since (the table not read again): its
  // function's name need not be compared again.
  const bool same_bar = hint_bar_ == &bar && hint_bars_read_ == bars_reads_;
  if (kept_hint_ < kept_.size() &&
      (same_bar
           ? physical >= kept_[kept_hint_].physical &&
                 physical + record->length <= kept_[kept_hint_].physical + kept_[kept_hint_].length
           : covers(kept_[kept_hint_]))) {
    found = kept_hint_;
  } else {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (covers(kept_[i])) {
        found = i;
        break;
      }
    }
  }
  if (found == kept_.size()) {
    if (!MapNewPages(bar, record)) return 0;
  }
  kept_hint_ = found;
  hint_bar_ = &bar;
  hint_bars_read_ = bars_reads_;
  const KeptMapping& kept = kept_[found];
  window_first_ = std::max(kept.physical, bar.start);
  window_last_ = std::min(kept.physical + kept.length - 1, bar.end);
  window_base_ = reinterpret_cast<uintptr_t>(kept.base) + (window_first_ - kept.physical);
  // driver2 0: kept pages, which the unmap leaves in place.
  record->driver1 = reinterpret_cast<uintptr_t>(kept.base);
  record->driver2 = 0;
  record->mapped = reinterpret_cast<uintptr_t>(kept.base) + (physical - kept.physical);
  return static_cast<uintptr_t>(record->mapped);
}

uintptr_t LinuxBackend::MapFile(const std::string& path, uint64_t file_offset,
                                PhysMapRecord* record) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t map_offset = file_offset & ~(page - 1);
  const uint64_t delta = file_offset - map_offset;
  const uint64_t map_length = (delta + record->length + page - 1) & ~(page - 1);

  void* base = MAP_FAILED;
  {
    const ScopedFd fd(open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (fd.get() < 0) {
      Fail(DescribeRefusal(errno, path, record->physical, nullptr));
      return 0;
    }
    base = mmap(nullptr, map_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                static_cast<off_t>(map_offset));
    if (base == MAP_FAILED) {
      Fail(DescribeRefusal(errno, path, record->physical, nullptr));
      return 0;
    }
  }  // the mapping outlives the descriptor
  record->driver1 = reinterpret_cast<uintptr_t>(base);
  record->driver2 = map_length;
  record->mapped = reinterpret_cast<uintptr_t>(base) + delta;
  return static_cast<uintptr_t>(record->mapped);
}

bool LinuxBackend::UnmapPhysical(PhysMapRecord* record) {
  if (!IsOpen()) return Fail("the Linux backend is closed");
  if (record->driver1 == 0) return Fail("unmap of a record that holds no mapping");
  // Kept pages (driver2 0) stay mapped until Close.
  if (record->driver2 != 0 &&
      munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(record->driver1)),
             static_cast<size_t>(record->driver2)) != 0) {
    return Fail(std::string("munmap failed: ") + std::strerror(errno));
  }
  record->driver1 = record->driver2 = record->mapped = 0;
  return true;
}

bool ReadLockdownMode(const std::string& sysfs_root, std::string* mode) {
  mode->clear();
  const std::string security = sysfs_root + "/kernel/security";
  std::string text;
  if (!ReadSmallFile(security + "/lockdown", &text)) {
    // securityfs mounted (it always lists the active modules) without a lockdown
    // file: the lockdown module is not active, whatever the command line asks for.
    return ReadSmallFile(security + "/lsm", &text);
  }
  const size_t open = text.find('[');
  const size_t close = text.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return false;
  *mode = text.substr(open + 1, close - open - 1);
  if (*mode == "none") mode->clear();
  return true;
}

std::string LockdownFromCommandLine(const std::string& cmdline) {
  // The kernel only ever raises the level: the highest one asked for holds.
  static const char* const kLevels[] = {"integrity", "confidentiality"};  // rising
  int highest = -1;
  size_t begin = 0;
  while (begin < cmdline.size()) {
    size_t end = cmdline.find_first_of(" \t\n", begin);
    if (end == std::string::npos) end = cmdline.size();
    const std::string word = cmdline.substr(begin, end - begin);
    for (int level = 0; level < 2; ++level) {
      if (word == std::string("lockdown=") + kLevels[level]) highest = std::max(highest, level);
    }
    begin = end + 1;
  }
  return highest < 0 ? "" : kLevels[highest];
}

std::string LinuxBackend::DescribeRefusal(int error, const std::string& path, uint64_t physical,
                                          const Bar* bar) const {
  MapRefusal refusal;
  refusal.error = error;
  refusal.path = path;
  refusal.physical = static_cast<uint32_t>(physical);
  std::string cmdline;
  if (!ReadLockdownMode(root_, &refusal.lockdown) && ReadSmallFile(cmdline_path_, &cmdline)) {
    // Without securityfs (a minimal initramfs, a container) the boot's own request says it.
    refusal.lockdown = LockdownFromCommandLine(cmdline);
    if (!refusal.lockdown.empty()) refusal.lockdown_source = "the kernel's command line";
  }
  refusal.root = geteuid() == 0;
  refusal.sysfs_root = root_;
  if (bar != nullptr) {
    refusal.device = bar->device;
    refusal.bar = bar->index;
    char target[512] = {0};
    const std::string link = devices_ + "/" + bar->device + "/driver";
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
      refusal.driver = target;
      refusal.driver = refusal.driver.substr(refusal.driver.rfind('/') + 1);
    }
  }
  return DescribeMapRefusal(refusal);
}

std::string DescribeMapRefusal(const MapRefusal& r) {
  const std::string what = "cannot map physical address " + Hex32(r.physical) + " through " +
                           r.path + ": " + std::strerror(r.error);
  const std::string without_lockdown =
      "boot it without lockdown (most distributions lock down under Secure Boot).";
  if (r.error == EPERM && !r.lockdown.empty()) {
    const std::string source = r.lockdown_source.empty() ? "" : ", says " + r.lockdown_source;
    return what + ". The kernel is locked down (" + r.lockdown + source +
           "), which forbids mapping PCI resources and /dev/mem from user space: " +
           without_lockdown;
  }
  if (r.error == EPERM && r.root && r.bar >= 0) {
    // A PCI resource file refuses root this way only in lockdown; securityfs, which
    // would say so, is not there to ask.
    return what + ". The kernel refuses root the mapping of a PCI resource, which is what a " +
           "kernel in lockdown does (" + r.sysfs_root +
           "/kernel/security/lockdown, which would tell, cannot be read): lockdown is the likely "
           "cause; " +
           without_lockdown;
  }
  if ((r.error == EACCES || r.error == EPERM) && !r.root) {
    return what + ". Mapping the controller's registers needs root: run ktx740upd as root.";
  }
  if (r.bar >= 0 && r.error == EINVAL) {
    const std::string owner = r.driver.empty() ? "the kernel" : "the driver \"" + r.driver + "\"";
    std::string advice = "boot with iomem=relaxed";
    if (!r.driver.empty()) {
      advice = "unbind the driver (echo " + r.device + " > " + r.sysfs_root + "/bus/pci/drivers/" +
               r.driver + "/unbind; the disks on that controller go away until it is bound " +
               "again) or " + advice;
    }
    return what + ". BAR" + std::to_string(r.bar) + " of " + r.device + " is claimed by " + owner +
           " and the kernel keeps claimed regions from user space (strict /dev/mem): " + advice +
           ".";
  }
  if (r.bar < 0 && r.error == ENOENT) {
    return what + ". The address lies in no PCI memory BAR, and this kernel has no " + r.path + ".";
  }
  if (r.bar < 0 && r.error == EPERM) {
    return what + ". The address lies in no PCI memory BAR and the kernel restricts " + r.path +
           " (strict /dev/mem): boot with iomem=relaxed to reach it.";
  }
  return what;
}

}  // namespace ktx
