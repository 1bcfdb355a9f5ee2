/*
 * Emulates a PCI host with KTX740 functions. It provides configuration space through an address
 * port and a data port, physical mappings handed out as tokens, and 32-bit loads and stores that a
 * function's BAR5 window turns into calls on its Controller. Functions live in a table indexed by
 * a 16-bit location taken from bits 8-23 of the address port, and present_ holds the occupied
 * locations in ascending order. Each port, map, unmap, load and store request first checks open_,
 * where a closed machine traces it and fails it. Otherwise the request goes through Arrive, a
 * FaultNow check and Record, in that order. The Fail methods fill fault sets keyed by request
 * index, configuration location and mapped address.
 */
#include "sim/machine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>

#include "hw/clock.h"
#include "hw/pci.h"
#include "sim/controller.h"
#include "sim/host.h"

namespace ktx::sim {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kReservedAddressBits = 0x7F000000;  // bits 30-24 of the address port
constexpr uint8_t kJunkByte = 0xA5;                    // bytes above a read's width

// The longest mapping MapPhysical accepts: 16 MiB.
constexpr uint64_t kMaxMapLength = 16u << 20;
// Tokens are handed out from [kFirstToken, kTokenLimit) in whole pages; they are keys that
// FindMapping turns back into physical addresses, not memory anyone dereferences.
constexpr uintptr_t kFirstToken = 0x40000000;
constexpr uintptr_t kTokenLimit = 0xC0000000;
constexpr uintptr_t kTokenPage = 0x1000;

// Configuration registers the machine fills besides those of hw/pci.h.
constexpr uint8_t kPciCommand = 0x04;
constexpr uint8_t kPciStatus = 0x06;
constexpr uint8_t kPciSubsystemVendor = 0x2C;
constexpr uint8_t kPciInterruptPin = 0x3D;
constexpr uint16_t kCommandMemorySpace = 0x0002;
constexpr uint16_t kCommandBusMaster = 0x0004;
constexpr uint16_t kStatusCapabilityList = 0x0010;
constexpr uint8_t kRevision = 0x01;

// The KTX740's capability list: PCI Express, then MSI, then power management, so a
// walk that stops at the first capability misses the power state.
constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapExpressAt = 0x50;
constexpr uint8_t kCapMsiAt = 0x70;
constexpr uint8_t kCapPmAt = 0x80;
constexpr uint16_t kPmCapabilities = 0x0003;  // version 1.2
constexpr uint16_t kPmNoSoftReset = 0x0008;
constexpr int kMaxCapabilities = 48;  // (256 - 64) / 4: ends a looping list

// Width 4 is handled apart because a shift by 32 is undefined; width 2 gives 0xFFFF.
uint32_t WidthMask(uint8_t width) { return width >= 4 ? kAllOnes : (1u << (8 * width)) - 1; }

bool ValidWidth(uint8_t width) { return width == 1 || width == 2 || width == 4; }

void Put16(uint8_t* config, uint8_t reg, uint16_t value) {
  config[reg] = static_cast<uint8_t>(value);
  config[reg + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* config, uint8_t reg, uint32_t value) {
  for (int k = 0; k < 4; ++k) config[reg + k] = static_cast<uint8_t>(value >> (8 * k));
}

uint32_t Get32(const uint8_t* config, uint8_t reg) {
  return static_cast<uint32_t>(config[reg]) | static_cast<uint32_t>(config[reg + 1]) << 8 |
         static_cast<uint32_t>(config[reg + 2]) << 16 |
         static_cast<uint32_t>(config[reg + 3]) << 24;
}

// Offset of the power-management capability, or 0.
uint8_t FindPowerManagement(const uint8_t* config) {
  // Without the capability-list status bit the capability pointer is not followed at all.
  if ((config[kPciStatus] & kStatusCapabilityList) == 0) return 0;
  uint8_t at = config[kPciCapabilityPointer];
  for (int i = 0; i < kMaxCapabilities && at != 0; ++i) {
    if (config[at] == kPciCapPowerManagement) return at;
    // The cast wraps a next pointer read at 0xFF to 0, which ends the walk instead of leaving the
    // 256-byte space.
    at = config[static_cast<uint8_t>(at + 1)];
  }
  return 0;
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  // The digit count is a minimum width: Hex(0x1f8, 1) gives 1f8.
  std::snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned>(value));
  return text;
}

}  // namespace

struct Machine::Function {
  std::array<uint8_t, 256> config{};
  std::unique_ptr<Controller> ktx;  // null for functions other than a KTX740
};

// Every field counts, so two requests that differ only in success are unequal.
bool Request::operator==(const Request& other) const {
  return kind == other.kind && address == other.address && value == other.value &&
         width == other.width && ok == other.ok;
}

std::string Request::ToString() const {
  std::string text;
  const std::string w = std::to_string(width);
  switch (kind) {
    case kPortRead:
      // A port read shows its value in two digits per byte of width, e.g. in 1a/2 = 1234; a failed
      // read shows no value.
      text = "in " + Hex(address, 1) + "/" + w;
      if (ok) text += " = " + Hex(value, 2 * std::min<int>(width, 4));
      break;
    case kPortWrite:
      text = "out " + Hex(address, 1) + " " + Hex(value, 2 * std::min<int>(width, 4)) + "/" + w;
      break;
    case kMap:
      text = "map " + Hex(address, 8) + "/" + w;
      break;
    case kUnmap:
      text = "unmap " + Hex(address, 8);
      break;
    case kLoad:
      text = "ld " + Hex(address, 8);
      if (ok) text += " = " + Hex(value, 8);
      break;
    case kStore:
      text = "st " + Hex(address, 8) + " " + Hex(value, 8);
      break;
  }
  if (!ok) text += " FAIL";
  return text;
}

void PrintTo(const Request& request, std::ostream* os) { *os << request.ToString(); }

// One slot per possible 16-bit location, so a lookup indexes directly and never searches.
Machine::Machine(Clock& clock) : functions_(0x10000), clock_(&clock), next_token_(kFirstToken) {}

Machine::~Machine() = default;

void Machine::TraceRecorded(Request::Kind kind, uint32_t address, uint32_t value, uint64_t size,
                            bool ok) {
  // Values appear for writes, which carry them, and for reads that succeeded; maps, unmaps and
  // failed reads show '-'.
  const bool read = kind == Request::kPortRead || kind == Request::kLoad;
  const bool write = kind == Request::kPortWrite || kind == Request::kStore;
  const bool shown = write || (read && ok);
  Trace(true, kind, address, size, shown ? &value : nullptr, ok ? "ok" : "FAIL");
}

bool Machine::Closed(Request::Kind kind, uint32_t address, uint32_t value, uint64_t size) {
  const bool write = kind == Request::kPortWrite || kind == Request::kStore;
  // Traced unnumbered ('-') and never passed to Arrive or Record; the false result lets callers
  // return it directly.
  if (trace_) Trace(false, kind, address, size, write ? &value : nullptr, "closed");
  return false;
}

void Machine::Cut(Request::Kind kind, uint32_t address, uint32_t value, uint64_t size) {
  const bool write = kind == Request::kPortWrite || kind == Request::kStore;
  if (trace_) {
    Trace(true, kind, address, size, write ? &value : nullptr, "cut");
  }
  // The cells as they are at this instant: an erase whose time is up has ended.
  for (Function* function : Ktx740s()) function->ktx->chip()->Settle();
  // The chips settle before CutPower, which never returns.
  CutPower();
}

// Written out by hand: a listing traces 400,000 lines, and printf would cost more
// than the request itself.
void Machine::Trace(bool numbered, Request::Kind kind, uint32_t address, uint64_t size,
                    const uint32_t* value, const char* result) {
  // Indexed by Request::Kind, so this order must follow the enum's: in, out, map, unmap, ld, st.
  static const char* const kKinds[] = {"in", "out", "map", "unmap", "ld", "st"};
  // The longest line, with a 20-digit pid, count and size, two 8-digit hex values, the kind, the
  // result and the separators, stays under 100 bytes.
  char line[128];
  char* at = line;
  const auto text = [&](const char* part) {
    while (*part != '\0') *at++ = *part++;
  };
  const auto decimal = [&](uint64_t number) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (n > 0) *at++ = digits[--n];
  };
  const auto hex = [&](uint32_t number, int digits) {
    for (int k = digits - 1; k >= 0; --k) *at++ = "0123456789abcdef"[(number >> (4 * k)) & 0xF];
  };
  // Line format: pid, request number or '-', kind, address, decimal size, value or '-', result,
  // e.g. 42 7 ld 000f1000 4 12345678 ok.
  decimal(static_cast<uint64_t>(pid_));
  *at++ = ' ';
  if (numbered) {
    decimal(request_count_);
  } else {
    *at++ = '-';
  }
  *at++ = ' ';
  text(kKinds[kind]);
  *at++ = ' ';
  // Ports take 4 hex digits, memory addresses 8.
  hex(address, kind == Request::kPortRead || kind == Request::kPortWrite ? 4 : 8);
  *at++ = ' ';
  decimal(size);
  *at++ = ' ';
  if (value != nullptr) {
    hex(*value, 8);
  } else {
    *at++ = '-';
  }
  *at++ = ' ';
  text(result);
  *at++ = '\n';
  // One Append per line keeps each line whole in a trace that other runs append to as well.
  trace_->Append(line, static_cast<size_t>(at - line));
}

bool Machine::TraceTo(const std::string& path, std::string* error) {
  std::unique_ptr<TraceFile> trace = TraceFile::Open(path, error);
  // On failure *error comes from TraceFile::Open, and any earlier trace file stays in use.
  if (!trace) return false;
  trace_ = std::move(trace);
  // The process ID is taken once here and starts every traced line.
  pid_ = CurrentProcessId();
  return true;
}

std::vector<std::string> Machine::RequestStrings() const {
  std::vector<std::string> out;
  out.reserve(requests_.size());
  for (const Request& request : requests_) out.push_back(request.ToString());
  return out;
}

// --- Ports -------------------------------------------------------------------------

uint32_t Machine::ConfigRead(uint16_t port, uint8_t width, bool* ok) {
  const uint32_t address = config_address_;
  // A disabled address or one with reserved bits set reads as all ones, as an empty location does;
  // the request itself still succeeds.
  if ((address & kPciEnableBit) == 0 || (address & kReservedAddressBits) != 0) return kAllOnes;
  // The location is bits 8-23 of the address.
  const uint16_t location = static_cast<uint16_t>(address >> 8);
  if (!fail_locations_.empty() && fail_locations_.count(location) != 0) {
    *ok = false;
    return 0;
  }
  const Function* function = functions_[location].get();
  if (function == nullptr) return kAllOnes;
  // The register's double word plus the data port's byte lane: register 0x08 read at data port + 2
  // with width 2 gives bytes 0x0A and 0x0B. PortRead allows only lanes where lane + width <= 4, so
  // reg + k never passes 0xFF.
  const unsigned reg = (address & 0xFC) + (port - kPciDataPort);
  uint32_t value = 0;
  for (unsigned k = 0; k < width; ++k)
    value |= static_cast<uint32_t>(function->config[reg + k]) << (8 * k);
  return value;
}

bool Machine::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  if (!open_) return Closed(Request::kPortRead, port, 0, width);
  Arrive(Request::kPortRead, port, 0, width);
  // Width and the value pointer are checked after Arrive, so a bad call is still recorded as a
  // failed request.
  bool ok = !FaultNow() && ValidWidth(width) && value != nullptr;
  uint32_t read = 0;
  if (ok) {
    // The address port reads back only as a whole double word.
    if (port == kPciAddressPort && width == 4) {
      read = config_address_;
    } else if (port >= kPciDataPort && port - kPciDataPort + width <= 4) {
      read = ConfigRead(port, width, &ok) & WidthMask(width);
    } else {
      ok = false;
    }
  }
  // The recorded value is the masked read, without the filler bytes.
  Record(Request::kPortRead, port, ok ? read : 0, width, ok);
  if (!ok) return false;
  uint32_t junk = 0;
  // Bytes above the width are 0xA5 in *value, so a caller must mask its read: a 1-byte read of
  // 0x12 returns 0xA5A5A512.
  for (unsigned k = width; k < 4; ++k) junk |= static_cast<uint32_t>(kJunkByte) << (8 * k);
  *value = read | junk;
  return true;
}

bool Machine::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  // The value is masked to the width before it is traced or recorded.
  if (!open_) return Closed(Request::kPortWrite, port, value & WidthMask(width), width);
  Arrive(Request::kPortWrite, port, value & WidthMask(width), width);
  // The only port this tool writes is the address port, a double word at a time.
  const bool ok = !FaultNow() && port == kPciAddressPort && width == 4;
  // The stored address selects what the next data-port read returns.
  if (ok) config_address_ = value;
  return Record(Request::kPortWrite, port, value & WidthMask(width), width, ok);
}

// --- Memory --------------------------------------------------------------------------

uintptr_t Machine::MapPhysical(PhysMapRecord* record) {
  // A null record is still traced with zero address and length before it fails.
  const uint64_t physical = record != nullptr ? record->physical : 0;
  const uint64_t length = record != nullptr ? record->length : 0;
  if (!open_) {
    Closed(Request::kMap, static_cast<uint32_t>(physical), 0, length);
    return 0;
  }
  Arrive(Request::kMap, static_cast<uint32_t>(physical), 0, length);
  if (record == nullptr) {
    Record(Request::kMap, 0, 0, 0, false);
    return 0;
  }
  // Summed in 64 bits, so a mapping ending exactly at 4 GiB passes and one past it fails instead
  // of wrapping.
  const bool ok = !FaultNow() && length >= 1 && length <= kMaxMapLength &&
                  physical + length <= (uint64_t{1} << 32) &&
                  (fail_maps_.empty() || fail_maps_.count(static_cast<uint32_t>(physical)) == 0);
  Record(Request::kMap, static_cast<uint32_t>(physical), 0, length, ok);
  if (!ok) return 0;

  // A fresh token range per mapping, so an access through a stale mapping is caught.
  const uintptr_t span =
      static_cast<uintptr_t>((length + kTokenPage - 1) / kTokenPage + 1) * kTokenPage;
  // The span rounds the length up to whole pages and adds one guard page: 0x1000 bytes take
  // 0x2000, 0x1001 take 0x3000. Each try moves next_token_ on, so a clashing token is skipped and
  // the next one is tried.
  for (;;) {
    // Wraps to the start of the range when the span would pass kTokenLimit.
    if (next_token_ + span > kTokenLimit) next_token_ = kFirstToken;
    const uintptr_t token = next_token_;
    next_token_ += span;
    const bool clash = std::any_of(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
      // The new span must not overlap any live mapping or the guard page behind it, so two
      // mappings always have a free page between them.
      return token < m.token + m.length + kTokenPage && m.token < token + span;
    });
    if (clash) continue;
    // The serial goes into driver1, so UnmapPhysical can tell this mapping from a later one that
    // gets the same token.
    const uint64_t serial = next_serial_++;
    mappings_.push_back(Mapping{token, length, static_cast<uint32_t>(physical), serial});
    record->mapped = token;
    record->driver1 = serial;
    return token;
  }
}

bool Machine::UnmapPhysical(PhysMapRecord* record) {
  const uint64_t physical = record != nullptr ? record->physical : 0;
  const uint64_t length = record != nullptr ? record->length : 0;
  if (!open_) return Closed(Request::kUnmap, static_cast<uint32_t>(physical), 0, length);
  Arrive(Request::kUnmap, static_cast<uint32_t>(physical), 0, length);
  if (record == nullptr) return Record(Request::kUnmap, 0, 0, 0, false);
  // All four fields must match; a record changed since the map, or one from an earlier mapping,
  // fails.
  const auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
    return m.token == record->mapped && m.serial == record->driver1 &&
           m.physical == record->physical && m.length == record->length;
  });
  // The fault check comes after the lookup; a faulted unmap keeps the mapping.
  const bool ok = !FaultNow() && it != mappings_.end();
  Record(Request::kUnmap, static_cast<uint32_t>(physical), 0, length, ok);
  if (ok) mappings_.erase(it);
  return ok;
}

const Machine::Mapping* Machine::FindMapping(uintptr_t address) const {
  for (const Mapping& m : mappings_) {
    // An address matches only when all four bytes lie inside the mapping. With length 8, token + 4
    // matches and token + 5 does not; a mapping shorter than 4 bytes never matches.
    if (address >= m.token && m.length >= 4 && address - m.token <= m.length - 4) return &m;
  }
  return nullptr;
}

uint32_t Machine::Load32(uintptr_t address) {
  const Mapping* mapping = FindMapping(address);
  // Without a mapping, the address itself, cut to 32 bits, is what gets traced and recorded as the
  // physical address.
  const uint32_t physical =
      mapping != nullptr ? static_cast<uint32_t>(mapping->physical + (address - mapping->token))
                         : static_cast<uint32_t>(address);
  if (!open_) {
    Closed(Request::kLoad, physical, 0, 4);
    return kAllOnes;
  }
  Arrive(Request::kLoad, physical, 0, 4);
  // An unmapped address or a fault fails the load, which returns all ones.
  if (mapping == nullptr || FaultNow()) {
    Record(Request::kLoad, physical, 0, 4, false);
    return kAllOnes;
  }
  const uint32_t value = DecodeLoad(physical);
  Record(Request::kLoad, physical, value, 4, true);
  return value;
}

void Machine::Store32(uintptr_t address, uint32_t value) {
  const Mapping* mapping = FindMapping(address);
  const uint32_t physical =
      mapping != nullptr ? static_cast<uint32_t>(mapping->physical + (address - mapping->token))
                         : static_cast<uint32_t>(address);
  if (!open_) {
    Closed(Request::kStore, physical, value, 4);
    return;
  }
  Arrive(Request::kStore, physical, value, 4);
  if (mapping == nullptr || FaultNow()) {
    Record(Request::kStore, physical, value, 4, false);
    return;
  }
  DecodeStore(physical, value);
  Record(Request::kStore, physical, value, 4, true);
}

Machine::Function* Machine::ClaimedBy(uint32_t physical, uint32_t* offset) {
  // present_ is in ascending location order, so when two windows overlap the lowest location
  // claims the address.
  for (uint16_t location : present_) {
    Function* function = functions_[location].get();
    const uint8_t* config = function->config.data();
    const uint32_t bar = Get32(config, kPciBar5);
    // Only a memory BAR with a nonzero base decodes; base 0 counts as unassigned.
    if ((bar & 1) != 0) continue;  // an I/O BAR
    const uint32_t base = bar & ~0xFu;
    // Comparing physical - base against the window size keeps the test from overflowing, as base +
    // size could.
    if (base == 0 || physical < base || physical - base >= kBar5WindowSize) continue;
    if ((config[kPciCommand] & kCommandMemorySpace) == 0) continue;
    // A function in D3hot ignores its window unless decode_in_d3hot_ is set.
    if (!decode_in_d3hot_ && PowerState(location) == kPciPowerStateD3hot) continue;
    *offset = physical - base;
    return function;
  }
  return nullptr;
}

uint32_t Machine::DecodeLoad(uint32_t physical) {
  uint32_t offset = 0;
  Function* function = ClaimedBy(physical, &offset);
  if (function == nullptr) return kAllOnes;
  // A claimed function without a controller reads as 0, an unclaimed address as all ones.
  return function->ktx ? function->ktx->Load(offset) : 0;
}

void Machine::DecodeStore(uint32_t physical, uint32_t value) {
  uint32_t offset = 0;
  Function* function = ClaimedBy(physical, &offset);
  if (function != nullptr && function->ktx) function->ktx->Store(offset, value);
}

// --- Building ------------------------------------------------------------------------

uint8_t* Machine::AddFunction(uint16_t location, uint16_t vendor, uint16_t device,
                              uint32_t class_code) {
  // A fresh zeroed configuration space that replaces any function already at this location.
  auto function = std::make_unique<Function>();
  uint8_t* config = function->config.data();
  Put16(config, kPciVendorId, vendor);
  Put16(config, kPciDeviceId, device);
  Put16(config, kPciCommand, kCommandMemorySpace | kCommandBusMaster);
  // The class code takes the upper three bytes of the double word, the revision the lowest.
  Put32(config, kPciClassRevision, (class_code << 8) | kRevision);
  functions_[location] = std::move(function);
  const auto at = std::lower_bound(present_.begin(), present_.end(), location);
  // present_ stays sorted and free of duplicates when the same location is added twice.
  if (at == present_.end() || *at != location) present_.insert(at, location);
  return config;
}

void Machine::RemoveFunction(uint16_t location) {
  functions_[location].reset();
  const auto at = std::lower_bound(present_.begin(), present_.end(), location);
  if (at != present_.end() && *at == location) present_.erase(at);
}

uint8_t* Machine::Config(uint16_t location) {
  Function* function = functions_[location].get();
  return function != nullptr ? function->config.data() : nullptr;
}

bool Machine::AddKtx740(uint16_t location, uint16_t device, uint32_t bar5, const ChipOptions& chip,
                        std::string* error) {
  return AddKtx740(location, device, bar5, chip, {}, error);
}

bool Machine::AddKtx740(uint16_t location, uint16_t device, uint32_t bar5,
                        const ChipOptions& chip_options, const std::vector<uint8_t>& initial,
                        std::string* error) {
  // The chip is made first, so a chip that cannot be created leaves the machine unchanged.
  std::unique_ptr<Chip> chip = Chip::Create(*clock_, chip_options, initial, error);
  if (!chip) return false;
  uint8_t* config = AddFunction(location, MakerVendorId, device, 0x010601);
  Put16(config, kPciStatus, kStatusCapabilityList);
  // Legacy IDE I/O BARs 0-4 as AHCI controllers have them; BAR5 the register window.
  for (int k = 0; k < 5; ++k) {
    // I/O bases differ by the location's high byte and by BAR, 0x10 apart; bit 0 marks each as an
    // I/O BAR, which ClaimedBy skips.
    const uint32_t io = 0xC000u + (static_cast<uint32_t>(location) >> 8) * 0x100u + 0x10u * k;
    Put32(config, static_cast<uint8_t>(kPciBar0 + 4 * k), io | 1);
  }
  Put32(config, kPciBar5, bar5);
  Put16(config, kPciSubsystemVendor, MakerVendorId);
  Put16(config, kPciSubsystemVendor + 2, device);
  config[kPciInterruptPin] = 1;
  // Pointers link 0x50 to 0x70 to 0x80, whose next pointer 0 ends the list.
  config[kPciCapabilityPointer] = kCapExpressAt;
  config[kCapExpressAt] = kCapPciExpress;
  config[kCapExpressAt + 1] = kCapMsiAt;
  Put16(config, kCapExpressAt + 2, 0x0012);  // version 2, legacy endpoint
  config[kCapMsiAt] = kCapMsi;
  config[kCapMsiAt + 1] = kCapPmAt;
  config[kCapPmAt] = kPciCapPowerManagement;
  config[kCapPmAt + 1] = 0;
  Put16(config, kCapPmAt + 2, kPmCapabilities);
  Put16(config, kCapPmAt + kPciPmControlStatus, kPmNoSoftReset);
  // Attached last, to the entry AddFunction just made at this location.
  functions_[location]->ktx = std::make_unique<Controller>(std::move(chip));
  return true;
}

void Machine::SetPowerState(uint16_t location, uint8_t state) {
  uint8_t* config = Config(location);
  if (config == nullptr) return;
  // Does nothing when there is no function or no power-management capability.
  const uint8_t pm = FindPowerManagement(config);
  if (pm == 0) return;
  uint8_t& control = config[static_cast<uint8_t>(pm + kPciPmControlStatus)];
  // Only the power-state bits change; the rest of the register is kept.
  control = static_cast<uint8_t>((control & ~kPciPowerStateMask) | (state & kPciPowerStateMask));
}

uint8_t Machine::PowerState(uint16_t location) {
  const uint8_t* config = Config(location);
  // Gives 0 when the function or its power-management capability is missing.
  if (config == nullptr) return 0;
  const uint8_t pm = FindPowerManagement(config);
  if (pm == 0) return 0;
  return config[static_cast<uint8_t>(pm + kPciPmControlStatus)] & kPciPowerStateMask;
}

std::vector<Machine::Function*> Machine::Ktx740s() const {
  // In ascending location order, so chip(0) is the KTX740 at the lowest location.
  std::vector<Function*> out;
  for (uint16_t location : present_) {
    Function* function = functions_[location].get();
    if (function->ktx) out.push_back(function);
  }
  return out;
}

Chip* Machine::chip(int index) {
  const std::vector<Function*> all = Ktx740s();
  // An index out of range gives null.
  if (index < 0 || static_cast<size_t>(index) >= all.size()) return nullptr;
  return all[static_cast<size_t>(index)]->ktx->chip();
}

Chip* Machine::ChipAt(uint16_t location) {
  const Function* function = functions_[location].get();
  return function != nullptr && function->ktx ? function->ktx->chip() : nullptr;
}

void Machine::RemoveSpiEngine(uint16_t location) {
  Function* function = functions_[location].get();
  // Only the controller's engine flag changes; the function stays in configuration space.
  if (function != nullptr && function->ktx) function->ktx->set_engine(false);
}

int Machine::Ktx740Count() const { return static_cast<int>(Ktx740s().size()); }

int Machine::RefusedTransactions() const {
  int total = 0;
  for (const Function* function : Ktx740s()) total += function->ktx->refused();
  return total;
}

// --- Faults --------------------------------------------------------------------------

void Machine::FailRequestAt(size_t index) { fail_requests_.insert(index); }
void Machine::FailPortReadAtLocation(uint16_t location) { fail_locations_.insert(location); }
void Machine::FailMapAt(uint32_t physical) { fail_maps_.insert(physical); }

// Clears all three fault sets.
void Machine::ClearFaults() {
  fail_requests_.clear();
  fail_locations_.clear();
  fail_maps_.clear();
}

}  // namespace ktx::sim
