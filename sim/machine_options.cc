// Machine::Create: the option string and the default machine.
#include <cctype>
#include <map>
#include <optional>

#include "hw/clock.h"
#include "hw/hex_digit.h"
#include "hw/pci.h"
#include "sim/image_builder.h"
#include "sim/machine.h"

namespace ktx::sim {

namespace {

// The default machine.
constexpr uint16_t kForeignVendor = 0x8086;
// Like the host bridge, the foreign AHCI function below and the second device of the maker are
// added only when the `empty` option is absent.
constexpr uint16_t kHostBridgeDevice = 0x29C0;
constexpr uint32_t kHostBridgeClass = 0x060000;
constexpr uint16_t kForeignAhciDevice = 0x2922;
constexpr uint32_t kAhciClass = 0x010601;
// This BAR5 lies outside both default KTX740 windows: the first ends at 0xFEBF0000 + 0x800 =
// 0xFEBF0800, below 0xFEBFB000. The function is not a KTX740, so its window reads 0 and ignores
// stores.
constexpr uint32_t kForeignAhciBar5 = 0xFEBFB000;
constexpr uint16_t kMakerOtherDevice = 0x1242;
constexpr uint32_t kMakerOtherClass = 0x0C0330;  // USB xHCI
// Only BAR0 is written for this function, so its BAR5 stays as AddFunction leaves it.
constexpr uint32_t kMakerOtherBar0 = 0xFE900000;
constexpr uint16_t kKtx740Device = 0x0740;
constexpr uint32_t kFirstKtx740Bar5 = 0xFEBF0000;
constexpr uint32_t kSecondKtx740Bar5 = 0xFE7F0000;
// Extra controller i gets 0xF0000000 + i * 0x10000; for example i = 255 gives 0xF0FF0000. The
// 0x10000 step is far wider than kBar5WindowSize, so the windows never overlap.
constexpr uint32_t kExtraKtx740Bar5 = 0xF0000000;  // + 0x10000 per extra controller
// Extra controller i sits at bus kExtraKtx740Bus + i / 32, device i % 32. For example, i = 40
// gives bus 0x11, device 8, so the 256 extras fill buses 0x10 to 0x17.
constexpr unsigned kExtraKtx740Bus = 0x10;
// This caps `count`. The `ctl` and `flashN` options allow indexes up to kMaxExtra + 1, because the
// two default controllers come first.
constexpr uint32_t kMaxExtra = 256;

constexpr uint32_t kMinChipSize = 4 * 1024;
// Three address bytes reach 2^24 bytes, which is 16 MiB.
constexpr uint32_t kMaxChipSize = 16 * 1024 * 1024;  // three address bytes

// The first KTX740's flash: a header with version 01.00.02.05 and a 32 KiB option ROM.
std::vector<uint8_t> DefaultImage() {
  // Only the first planned controller gets this image. The second and the extras are planned with
  // an empty image, which leaves their chips erased unless a flash file already holds data.
  return ImageBuilder()
      .EndMarkerAt(0x78)
      .OptionRomOffset(0x8000)
      .OptionRom(0x8000)
      .Version(1, 0, 2, 5)
      .Build();
}

// All options are parsed into this before anything is built, so their order matters only where a
// later option overwrites an earlier one: d3hot against d0, erase_us against erase_ms, the same
// flash index twice. The fail lists keep every entry.
struct Settings {
  bool empty = false;
  uint32_t count = 0;
  ChipOptions chip;
  bool realtime = false;
  bool inhibit = false;
  std::map<uint32_t, std::string> flash;  // KTX740 index -> file
  // When unset, the chip faults, the power option and nospi apply to every controller.
  std::optional<uint32_t> ctl;
  bool nochip = false;
  bool wipstuck = false;
  bool noid = false;
  bool nospi = false;
  uint32_t stuckbits = 0;
  std::optional<uint8_t> power;
  bool d3nodecode = false;
  std::vector<uint32_t> fail_maps;
  std::vector<size_t> fail_requests;
  std::vector<uint16_t> fail_locations;
  std::string ctl_option;  // the text of the ctl option, for its error
  std::string trace;
  std::optional<size_t> cut;
  std::optional<uint64_t> seed;
};

// A leading 0x or 0X switches to base 16 whatever `base` is. A bare "0x" is not stripped, because
// the size must exceed 2. More than 16 digits, an empty text, and a digit not below the base all
// fail.
bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  if (digits.empty() || digits.size() > 16) return false;
  uint64_t result = 0;
  for (char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return false;
    // result * base + digit fits in 64 bits exactly when result <= (UINT64_MAX - digit) / base
    // under floor division, so this rejects overflow before it happens.
    if (result > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return false;
    }
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// A K or M suffix in either case scales the number, for example "512K" gives 512 * 1024 = 524288.
// The number is capped at kMaxChipSize before scaling, so the product stays below 2^44; the caller
// checks the final range.
bool ParseSize(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t scale = 1;
  std::string digits = text;
  const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  if (last == 'K' || last == 'M') {
    scale = last == 'K' ? 1024 : 1024 * 1024;
    digits.pop_back();
  }
  uint64_t number = 0;
  if (!ParseNumber(digits, 10, &number) || number > kMaxChipSize) return false;
  *value = number * scale;
  return true;
}

// "flash" names index 0 and "flash3" names index 3. Hexadecimal forms are refused so that
// "flash0x1" is not read as 1. A key that fails here, such as "flashy", is then reported as an
// unknown option.
bool IsFlashKey(const std::string& key, uint32_t* index) {
  if (key.compare(0, 5, "flash") != 0) return false;
  const std::string rest = key.substr(5);
  if (rest.empty()) {
    *index = 0;
    return true;
  }
  uint64_t n = 0;
  if (rest.find_first_of("xX") != std::string::npos || !ParseNumber(rest, 10, &n) ||
      n >= kMaxExtra + 2) {
    return false;
  }
  *index = static_cast<uint32_t>(n);
  return true;
}

// Reads one option into *settings; false with *error naming the option.
bool ParseOption(const std::string& item, Settings* settings, std::string* error) {
  // The item splits at its first '=', so a value may itself contain '='. Without one, the whole
  // item is the key.
  const size_t equals = item.find('=');
  const std::string key = item.substr(0, equals);
  const bool has_value = equals != std::string::npos;
  const std::string value = has_value ? item.substr(equals + 1) : std::string();
  const auto bad = [&](const std::string& why) {
    *error = "sim option '" + item + "': " + why;
    return false;
  };

  // Flags are matched before valued keys, and a flag given with "=..." is rejected even when the
  // value is empty.
  static const char* const kFlags[] = {"realtime", "nochip",     "wipstuck", "d3hot", "d0",
                                       "empty",    "d3nodecode", "noid",     "nospi", "inhibit"};
  for (const char* flag : kFlags) {
    if (key != flag) continue;
    if (has_value) return bad("takes no value");
    if (key == "realtime") settings->realtime = true;
    if (key == "inhibit") settings->inhibit = true;
    if (key == "nochip") settings->nochip = true;
    if (key == "wipstuck") settings->wipstuck = true;
    if (key == "d3hot") settings->power = kPciPowerStateD3hot;
    if (key == "d0") settings->power = 0;
    if (key == "empty") settings->empty = true;
    if (key == "d3nodecode") settings->d3nodecode = true;
    if (key == "noid") settings->noid = true;
    if (key == "nospi") settings->nospi = true;
    return true;
  }

  uint32_t flash_index = 0;
  const bool flash_key = IsFlashKey(key, &flash_index);
  static const char* const kValued[] = {
      "size",        "program_us", "erase_ms", "erase_us", "stuckbits", "failmap", "failread",
      "failrequest", "ctl",        "count",    "trace",    "cut",       "seed"};
  // Known-ness is checked before the value, so an unknown key is reported as unknown even when it
  // has a value.
  bool known = flash_key;
  for (const char* name : kValued) known = known || key == name;
  if (!known) {
    *error = "unknown sim option '" + item + "'";
    return false;
  }
  if (!has_value || value.empty()) return bad("needs a value");

  uint64_t number = 0;
  if (flash_key) {
    settings->flash[flash_index] = value;
  } else if (key == "size") {
    // A power of two has one bit set, so number & (number - 1) is 0. For 768K = 786432 it is
    // nonzero, and the size is refused.
    if (!ParseSize(value, &number) || number < kMinChipSize || number > kMaxChipSize ||
        (number & (number - 1)) != 0) {
      return bad("the chip size must be a power of two from 4K to 16M, e.g. 512K or 1M");
    }
    settings->chip.size = static_cast<uint32_t>(number);
  } else if (key == "program_us" || key == "erase_us" || key == "erase_ms") {
    // The limit is one hour in microseconds. For erase_ms the limit applies to the millisecond
    // count, so the stored erase_us can reach 3.6e12.
    if (!ParseNumber(value, 10, &number) || number > 3600ull * 1000 * 1000) {
      return bad("expected a time in " +
                 std::string(key == "erase_ms" ? "milliseconds" : "microseconds"));
    }
    if (key == "program_us") settings->chip.program_word_us = number;
    if (key == "erase_us") settings->chip.erase_us = number;
    if (key == "erase_ms") settings->chip.erase_us = number * 1000;
  } else if (key == "stuckbits") {
    // The parse uses base 16, so the 0x prefix is optional here and for failmap.
    if (!ParseNumber(value, 16, &number) || number > 0xFFFFFFFF) {
      return bad("expected a 32-bit hexadecimal mask, e.g. 0x00000100");
    }
    settings->stuckbits = static_cast<uint32_t>(number);
  } else if (key == "failmap") {
    if (!ParseNumber(value, 16, &number) || number > 0xFFFFFFFF) {
      return bad("expected a 32-bit hexadecimal physical address, e.g. febf00b4");
    }
    settings->fail_maps.push_back(static_cast<uint32_t>(number));
  } else if (key == "failread") {
    uint16_t location = 0;
    if (!ParseLocation(value, &location)) return bad("expected a location BB:DD.F, e.g. 02:00.0");
    settings->fail_locations.push_back(location);
  } else if (key == "failrequest") {
    if (!ParseNumber(value, 10, &number)) return bad("expected a request number from 0");
    settings->fail_requests.push_back(static_cast<size_t>(number));
  } else if (key == "trace") {
    settings->trace = value;
  } else if (key == "cut") {
    if (!ParseNumber(value, 10, &number)) return bad("expected a request number from 0");
    settings->cut = static_cast<size_t>(number);
  } else if (key == "seed") {
    if (!ParseNumber(value, 10, &number)) return bad("expected a number from 0");
    settings->seed = number;
  } else if (key == "ctl") {
    // This catches only indexes that can never exist. Create checks the index against the number
    // of controllers actually planned.
    if (!ParseNumber(value, 10, &number) || number >= kMaxExtra + 2) {
      return bad("expected a KTX740 index from 0");
    }
    settings->ctl = static_cast<uint32_t>(number);
    settings->ctl_option = item;
  } else if (key == "count") {
    if (!ParseNumber(value, 10, &number) || number > kMaxExtra) {
      return bad("expected a number of extra KTX740 controllers from 0 to " +
                 std::to_string(kMaxExtra));
    }
    settings->count = static_cast<uint32_t>(number);
  }
  return true;
}

}  // namespace

// Create parses every option first, then plans the KTX740 controllers and checks ctl and flash
// indexes against that plan. Only then does it build the machine, its foreign functions, the
// controllers, faults, trace and cut, and it opens the machine last. Any failure returns null with
// *error set, discarding what was built.
std::unique_ptr<Machine> Machine::Create(const std::string& options, std::string* error) {
  std::string scratch;
  // A null `error` is allowed; messages then go to a local string.
  if (error == nullptr) error = &scratch;
  Settings settings;
  if (!options.empty()) {
    size_t begin = 0;
    for (;;) {
      const size_t comma = options.find(',', begin);
      const std::string item =
          options.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
      // An empty item comes from a leading, doubled or trailing comma. A trailing comma sets
      // `begin` to the text's size, so the last substr is empty.
      if (item.empty()) {
        *error = "sim options '" + options + "': an empty option between commas";
        return nullptr;
      }
      if (!ParseOption(item, &settings, error)) return nullptr;
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }

  // A controller's position in `planned` is the index that the ctl and flashN options and the
  // erase seed refer to.
  struct Planned {
    uint16_t location;
    uint32_t bar5;
    std::vector<uint8_t> image;
    uint8_t power;
  };
  std::vector<Planned> planned;
  if (!settings.empty) {
    // The first default controller is at 02:00.0 in D0 with the default image. The second is at
    // 05:00.0, erased and in D3hot.
    planned.push_back({PackLocation(2, 0, 0), kFirstKtx740Bar5, DefaultImage(), 0});
    planned.push_back({PackLocation(5, 0, 0), kSecondKtx740Bar5, {}, kPciPowerStateD3hot});
  }
  // Under `empty`, the extras start at index 0.
  for (uint32_t i = 0; i < settings.count; ++i) {
    planned.push_back({PackLocation(kExtraKtx740Bus + i / 32, i % 32, 0),
                       kExtraKtx740Bar5 + i * 0x10000u,
                       {},
                       0});
  }
  // This suffix reads, for example, " (there are 2 KTX740 controllers)".
  const std::string only = " (there " + std::string(planned.size() == 1 ? "is " : "are ") +
                           std::to_string(planned.size()) + " KTX740 controller" +
                           (planned.size() == 1 ? ")" : "s)");
  // Under `empty` with no count, no ctl value can pass this check.
  if (settings.ctl && *settings.ctl >= planned.size()) {
    *error = "sim option '" + settings.ctl_option + "': no such KTX740" + only;
    return nullptr;
  }
  for (const auto& [index, path] : settings.flash) {
    if (index >= planned.size()) {
      *error = "sim option 'flash" + (index == 0 ? std::string() : std::to_string(index)) + "=" +
               path + "': no such KTX740" + only;
      return nullptr;
    }
  }

  // Real time uses the shared RealClock, which the machine does not own. Otherwise the machine
  // owns a VirtualClock through own_clock_; moving the unique_ptr keeps the clock's address, so
  // the reference passed to the constructor stays valid.
  std::unique_ptr<Clock> own_clock;
  Clock* clock = &RealClock();
  if (!settings.realtime) {
    own_clock = std::make_unique<VirtualClock>();
    clock = own_clock.get();
  }
  auto machine = std::make_unique<Machine>(*clock);
  machine->own_clock_ = std::move(own_clock);
  machine->set_takes_inhibitor(settings.inhibit);

  if (!settings.empty) {
    machine->AddFunction(PackLocation(0, 0, 0), kForeignVendor, kHostBridgeDevice,
                         kHostBridgeClass);
    uint8_t* ahci = machine->AddFunction(PackLocation(0, 0x1F, 2), kForeignVendor,
                                         kForeignAhciDevice, kAhciClass);
    // The BAR is stored little-endian: bytes 00, B0, BF, FE from kPciBar5 upward.
    for (int k = 0; k < 4; ++k)
      ahci[kPciBar5 + k] = static_cast<uint8_t>(kForeignAhciBar5 >> (8 * k));
    uint8_t* other = machine->AddFunction(PackLocation(3, 0, 0), MakerVendorId, kMakerOtherDevice,
                                          kMakerOtherClass);
    for (int k = 0; k < 4; ++k)
      other[kPciBar0 + k] = static_cast<uint8_t>(kMakerOtherBar0 >> (8 * k));
  }
  for (uint32_t i = 0; i < planned.size(); ++i) {
    const Planned& plan = planned[i];
    // The options are copied for each controller, so the faults below reach only the aimed one.
    ChipOptions chip = settings.chip;
    // A cut's own number draws the sectors unless a seed is given: each cut point of
    // a table of cuts leaves a different half, and every run of one the same.
    chip.erase_seed = settings.seed ? *settings.seed : settings.cut.value_or(0);
    const bool aimed = !settings.ctl || *settings.ctl == i;
    if (aimed) {
      chip.present = !settings.nochip;
      chip.wip_stuck = settings.wipstuck;
      chip.stuck_bits = settings.stuckbits;
      chip.identifies = !settings.noid;
    }
    const auto file = settings.flash.find(i);
    if (file != settings.flash.end()) chip.flash_path = file->second;
    // AddKtx740 fills *error itself, for example for a flash file of the wrong size.
    if (!machine->AddKtx740(plan.location, kKtx740Device, plan.bar5, chip, plan.image, error)) {
      return nullptr;
    }
    // The power option overrides the planned state only on aimed controllers.
    machine->SetPowerState(plan.location, aimed && settings.power ? *settings.power : plan.power);
    if (aimed && settings.nospi) machine->RemoveSpiEngine(plan.location);
  }
  // d3nodecode applies to the whole machine, not only to the controller named by ctl.
  machine->SetDecodeInD3hot(!settings.d3nodecode);
  for (uint32_t physical : settings.fail_maps) machine->FailMapAt(physical);
  for (size_t index : settings.fail_requests) machine->FailRequestAt(index);
  for (uint16_t location : settings.fail_locations) machine->FailPortReadAtLocation(location);
  // The machine is opened last, so no request can reach it before the faults, trace and cut are in
  // place.
  if (!settings.trace.empty() && !machine->TraceTo(settings.trace, error)) return nullptr;
  if (settings.cut) machine->CutAt(*settings.cut);
  machine->Open();
  return machine;
}

}  // namespace ktx::sim
