#include "ops/flash_action.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>

#include "flash/controller.h"
#include "flash/header.h"
#include "flash/number_text.h"
#include "flash/spi.h"
#include "flash/surface.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "ops/flash_action_file.h"

namespace ktx {
namespace {

constexpr uint32_t kBackupUnit = 1024;

// Marks the caller's runner busy for the length of one action.
class RunningMark {
 public:
  explicit RunningMark(bool* running) : running_(running) {
    if (running_ != nullptr) *running_ = true;
  }
  ~RunningMark() {
    if (running_ != nullptr) *running_ = false;
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  bool* running_;
};

std::string FormatPath(const char* format, const std::string& path) {
  const int size = std::snprintf(nullptr, 0, format, path.c_str());
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(&text[0], text.size() + 1, format, path.c_str());
  return text;
}

// `format` with its one %u set to `bytes` in KB.
std::string FormatKb(const char* format, uint32_t bytes) {
  char text[512];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(bytes / kBackupUnit));
  return text;
}

// Zero-filled. Throws std::bad_alloc when the memory is not there, or when `size` is
// beyond `limit`.
std::unique_ptr<uint8_t[]> AllocateZeroed(size_t size, size_t limit) {
  if (size > limit) throw std::bad_alloc();
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]());
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

// Ends an action at a safe point: thrown by the runner, caught by RunFlashAction.
struct StopAction {
  int signal_number;
};

class Runner : private SpiWatcher {
 public:
  Runner(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
         const FlashActionInputs& inputs, FlashActionReport& report, const FlashActionSetup& setup)
      : surface_(surface),
        list_(list),
        index_(index),
        inputs_(inputs),
        report_(report),
        setup_(setup),
        spi_(hw, clock, surface, list.entries[index]) {
    spi_.set_watcher(this);
  }
  ~Runner() override { SetWriting(false); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool Run() {
    surface_.SetStatus("");
    if (!spi_.spi_wait_wip0(kActionPresenceWaitMs)) {
      surface_.SetStatus(spi_.spi_read_status() == kSpiStatusNoFlash ? kActionTextNoFlash
                                                                     : kActionTextWaitFailed);
      return false;
    }
    switch (inputs_.action) {
      case UpdateFlash:
        return Identify() && FileAction(true);
      case CompareFlash:
        return FileAction(false);
      case EraseFlash:
        return Identify() && Erase();
      case BackupSpecifiedSize:
        return Identify() && Backup();
      case BackupHeader:
        return true;
      default:
        surface_.SetStatus(kActionTextUnknown);
        return false;
    }
  }

 private:
  // The engine's safe points are the action's, outside the writing.
  void SafePoint() override { StopPoint(); }
  void WordRead() override {
    bytes_read_ += 4;
    if (setup_.observer != nullptr) setup_.observer->BytesRead(bytes_read_);
  }

  // Ends the action here when the observer asks it to, unless the flash is being
  // written.
  void StopPoint() {
    if (writing_ || setup_.observer == nullptr) return;
    const int signal_number = setup_.observer->StopRequested();
    if (signal_number != 0) throw StopAction{signal_number};
  }

  void SetState(FlashState state) {
    report_.flash = state;
    if (setup_.observer != nullptr) setup_.observer->StateChanged(state);
  }

  // The one account of when the flash is being written: the observer and the write
  // span hear it together, and the end of the action (~Runner) closes it.
  void SetWriting(bool writing) {
    if (writing_ == writing) return;
    writing_ = writing;
    if (inputs_.writeSpan != nullptr) {
      if (writing) {
        inputs_.writeSpan->Begin();
      } else {
        inputs_.writeSpan->End();
      }
    }
    if (setup_.observer != nullptr) setup_.observer->WritingChanged(writing);
  }

  // Asks the flash who it is, once, before anything is written. Only a command word
  // that cannot be written ends the action: the answer itself, plausible or not,
  // never does.
  bool Identify() {
    report_.identifyAsked = true;
    if (!spi_.spi_read_id(&report_.chip)) {
      surface_.SetStatus(kActionTextIdentifyFailed);
      report_.showState = true;
      return false;
    }
    return true;
  }

  // The chip's size when it said so, 0 when not.
  uint32_t ChipSize() const { return report_.chip.size(); }

  // A window that reads 0 at every register: no engine, or no flash behind one.
  bool SilentWindow(uint8_t status) const { return status == 0x00 && report_.chip.word == 0; }

  // Erases the whole chip: Write Enable, proof that it latched, Chip Erase, then the
  // long wait. On failure the status box says which: nothing sent (the flash as it
  // was), or `wait_failed` when the long wait ran out.
  bool EraseChip(const char* wait_failed) {
    StopPoint();
    if (!spi_.spi_write_enable()) {
      surface_.SetStatus(kActionTextEraseNotSent);
      return false;
    }
    // A Write Enable the chip never saw (a posted write lost on the way) would let
    // the Chip Erase be ignored in silence.
    const uint8_t status = spi_.spi_read_status();
    if ((status & (kSpiStatusWel | kSpiStatusWip)) != kSpiStatusWel) {
      surface_.SetStatus(SilentWindow(status) ? kActionTextNoSpiFlash
                                              : kActionTextWriteEnableNotLatched);
      return false;
    }
    SetWriting(true);
    if (!spi_.spi_chip_erase()) {
      surface_.SetStatus(kActionTextEraseNotSent);
      return false;
    }
    SetState(FlashState::kErased);  // from here on the old contents may be gone
    if (!spi_.spi_wait_wip0(ChipEraseWaitMs(ChipSize()))) {
      surface_.SetStatus(wait_failed);
      return false;
    }
    return true;
  }

  // Reads the chip back after its erase, the whole chip when its size is known, and
  // requires every byte to be 0xFF.
  bool CheckBlank() {
    surface_.SetStatus(kActionTextBlankCheck);
    const uint32_t total = ChipSize() != 0 ? ChipSize() : kBlankCheckBytes;
    std::unique_ptr<uint8_t[]> chunk = AllocateBuffer(kBlankCheckChunk);
    for (uint32_t done = 0; done < total; done += kBlankCheckChunk) {
      const uint32_t length = std::min(kBlankCheckChunk, total - done);
      if (spi_.spi_read(chunk.get(), length, done) != 1) {
        surface_.SetStatus(kActionTextBlankCheckReadFailed);
        return false;
      }
      for (uint32_t k = 0; k < length; ++k) {
        if (chunk[k] != 0xFF) {
          surface_.SetStatus(kActionTextNotBlank);
          return false;
        }
      }
      surface_.ProcessMessages();
    }
    return true;
  }

  enum class Held { kYes, kNo, kUnread };

  // Whether the flash holds what an update of `image` would leave: the image from
  // address 0, then erased bytes (0xFF) to the end of the chip. The whole chip is
  // checked when it said its size and that is at most the header search's 1 MiB;
  // otherwise that 1 MiB (the image, when longer) and the addresses beyond it that
  // the header search reads there: the option-ROM signature and the version that the
  // end marker names (FlashHeaderProbes). Nothing else of a larger chip is read,
  // here or by the windows, and reading a 16 MiB chip whole, twice, would make an
  // update that writes nothing cost more than the erase it spares (8 million words of
  // two register accesses each; six driver calls a word through WinIo). A smaller
  // chip that did not say its size repeats the image within the 1 MiB: it is written.
  // The flash is read twice and must match both times: a lost register access (an
  // address write dropped, a load that reads all ones) reads a wrong word without any
  // error, and one read alone could take a flash that differs for one that holds
  // the image. A mismatch in either read is an update to be done.
  Held HoldsUpdate(const uint8_t* image, uint32_t length) {
    const uint32_t chip = ChipSize();
    const bool whole_chip = chip != 0 && chip <= kHeaderFlashSearchLimit;
    const uint32_t span = whole_chip ? chip : std::max(length, kHeaderFlashSearchLimit);
    // The address the chip sees: three address bytes, repeated beyond its size.
    const uint32_t mask = (chip != 0 ? chip : kFlashAddressableBytes) - 1;
    std::vector<FlashSpan> probes;
    if (!whole_chip) {
      for (const FlashSpan& probe : FlashHeaderProbes(image, length)) {
        for (uint32_t k = 0; k < probe.size; ++k) {
          // Bytes within the span are checked with it; those beyond it an update erases.
          if (((probe.address + k) & mask) >= span) {
            probes.push_back(probe);
            break;
          }
        }
      }
    }
    std::unique_ptr<uint8_t[]> chunk = AllocateBuffer(std::min(kBlankCheckChunk, span));
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t done = 0; done < span; done += kBlankCheckChunk) {
        const uint32_t size = std::min(kBlankCheckChunk, span - done);
        if (spi_.spi_read(chunk.get(), size, done) != 1) return Held::kUnread;
        const uint32_t imaged = done < length ? std::min(size, length - done) : 0;
        if (std::memcmp(chunk.get(), image + done, imaged) != 0 ||
            !std::all_of(chunk.get() + imaged, chunk.get() + size,
                         [](uint8_t byte) { return byte == 0xFF; })) {
          return Held::kNo;
        }
        surface_.ProcessMessages();
      }
      for (const FlashSpan& probe : probes) {
        uint8_t bytes[kHeaderVersionSize];
        const uint32_t size = std::min<uint32_t>(probe.size, sizeof bytes);
        if (spi_.spi_read(bytes, size, probe.address) != 1) return Held::kUnread;
        for (uint32_t k = 0; k < size; ++k) {
          if (((probe.address + k) & mask) >= span && bytes[k] != 0xFF) return Held::kNo;
        }
      }
    }
    return Held::kYes;
  }

  // The image the caller checked; null after a status text says why there is none.
  const uint8_t* LoadImage(uint32_t* length) {
    const std::string& path = inputs_.imagePath;
    if (inputs_.imageBytes == nullptr) {
      // No image was loaded: there is nothing to program or compare.
      surface_.SetStatus(FormatPath(kActionTextSourceMissing, path));
      return nullptr;
    }
    const std::vector<uint8_t>& bytes = *inputs_.imageBytes;
    if (bytes.empty()) {
      surface_.SetStatus(FormatPath(kActionTextSourceEmpty, path));
      return nullptr;
    }
    if (bytes.size() > kFlashAddressableBytes) {
      surface_.SetStatus(FormatPath(kActionTextSourceTooLarge, path));
      return nullptr;
    }
    *length = static_cast<uint32_t>(bytes.size());
    return bytes.data();
  }

  bool FileAction(bool update) {
    uint32_t length = 0;
    const uint8_t* image = LoadImage(&length);
    if (image == nullptr) return false;
    // Programmed whole, a longer image would wrap onto its own start.
    if (update && ChipSize() != 0 && length > ChipSize()) {
      const std::string path = inputs_.imagePath;
      const unsigned kb = ChipSize() / kBackupUnit;
      const int size = std::snprintf(nullptr, 0, kActionTextSourceLargerThanChip, path.c_str(), kb);
      std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
      std::snprintf(&text[0], text.size() + 1, kActionTextSourceLargerThanChip, path.c_str(), kb);
      surface_.SetStatus(text);
      return false;
    }
    std::unique_ptr<uint8_t[]> read_back = AllocateBuffer(length);

    if (update && inputs_.skipWhenHeld) {
      // Nothing to write when the flash holds what the update would leave; a flash
      // that cannot be read is left alone.
      switch (HoldsUpdate(image, length)) {
        case Held::kUnread:
          surface_.SetStatus(kActionTextReadBackFailed);
          return false;
        case Held::kYes:
          report_.alreadyHeld = true;
          surface_.SetStatus(kActionTextAlreadyHeld);
          surface_.SetGauge(100);
          return true;
        case Held::kNo:
          break;
      }
    }
    if (update) {
      if (!spi_.spi_wait_wip0(kUpdatePreEraseWaitMs)) {
        surface_.SetStatus(kActionTextWaitFailed);
        return false;
      }
      if (!EraseChip(kActionTextWaitFailed)) return false;
      surface_.SetStatus(kActionTextProgramming);
      // A length that is not a multiple of 4 ends in a word whose bytes beyond the
      // image go out as 0xFF; the compare below covers the image only.
      // The erase has completed (EraseChip saw its latch and its end), so a word of
      // the image that is all 0xFF may be left as the erase left it; a bit the erase
      // left at 0 shows in the read-back below, as it would had the word been sent.
      // The header's first word goes last: a run cut short leaves a flash that lists
      // as having no header, never as holding the new image.
      const bool programmed = spi_.spi_wait_program_done(image, length, 0, inputs_.skipErasedWords,
                                                         &report_.wordsProgrammed, true);
      if (!programmed) {
        surface_.SetStatus(kActionTextUpdateFailed);
        return false;
      }
      SetState(FlashState::kProgrammed);
      SetWriting(false);
    }
    if (spi_.spi_read(read_back.get(), length, 0) != 1) {
      surface_.SetStatus(kActionTextReadBackFailed);
      return false;
    }
    if (std::memcmp(image, read_back.get(), length) != 0) {
      if (update) SetState(FlashState::kDiffers);
      // A window that reads 0 everywhere holds no flash to differ from the image.
      surface_.SetStatus(!update && SilentFlash(read_back.get(), length)
                             ? kActionTextNoSpiFlash
                             : kActionTextCompareFailed);
      return false;
    }
    if (update) {
      SetState(FlashState::kDone);
      surface_.SetStatus(kActionTextUpdated);
      surface_.ShowMessageDialog(kActionTextUpdatedNotice);
      list_.selectedIndex = index_;
    } else {
      surface_.SetStatus(kActionTextCompared);
      surface_.SetGauge(100);
    }
    return true;
  }

  bool Erase() {
    if (!spi_.spi_wait_wip0(kErasePreEraseWaitMs)) {
      surface_.SetStatus(kActionTextWaitFailed);
      return false;
    }
    if (!EraseChip(kActionTextWaitFailedAfterErase)) return false;
    SetWriting(false);
    if (!CheckBlank()) return false;
    SetState(FlashState::kDone);
    surface_.SetStatus(kActionTextErased);
    surface_.SetGauge(100);
    surface_.ShowMessageDialog(kActionTextErasedNotice);
    return true;
  }

  bool Backup() {
    const int32_t kilobytes = StrToInt(inputs_.backupSizeText);  // ConvertError leaves here
    if (kilobytes < 1 ||
        static_cast<uint64_t>(kilobytes) * kBackupUnit > std::numeric_limits<uint32_t>::max()) {
      surface_.SetStatus(kActionTextBackupSizeInvalid);
      return false;
    }
    uint32_t size = static_cast<uint32_t>(kilobytes) * kBackupUnit;
    // Beyond its size a chip only repeats itself.
    if (ChipSize() != 0 && size > ChipSize()) {
      size = ChipSize();
      report_.backupCappedTo = size;
    }
    std::unique_ptr<uint8_t[]> buffer = AllocateBuffer(size);
    if (spi_.spi_read(buffer.get(), size, 0) != 1) {
      surface_.SetStatus(kActionTextBackupReadFailed);
      return false;
    }
    if (NoSpiFlash(buffer.get(), size)) {
      surface_.SetStatus(kActionTextNoSpiFlash);
      report_.showState = true;
      return false;
    }
    // A lost address or command write reads the wrong words without any error: only
    // a second read that agrees proves the copy.
    if (!ReadsAgain(buffer.get(), size)) return false;
    // A device or FIFO that takes its bytes slowly keeps the window live meanwhile,
    // and may be left for a signal.
    const std::function<void()> waiting = [this] {
      surface_.ProcessMessages();
      StopPoint();
    };
    switch (ReplaceFileContents(inputs_.backupPath, buffer.get(), size, &report_.reason, waiting)) {
      case ReplaceResult::kCannotCreate:
        surface_.SetStatus(kActionTextBackupCreateFailed);
        return false;
      case ReplaceResult::kWriteFailed:
        surface_.SetStatus(kActionTextBackupWriteFailed);
        return false;
      case ReplaceResult::kOk:
        break;
    }
    surface_.SetGauge(100);
    surface_.SetStatus(report_.backupCappedTo == 0
                           ? std::string(kActionTextBackedUp)
                           : kActionTextBackedUp + FormatKb(kActionTextBackupCapped, size));
    return true;
  }

  // Bytes read that are all 0, from a window whose status and identification read 0:
  // no SPI flash answers there. Asks the identification when the action did not.
  bool SilentFlash(const uint8_t* bytes, uint32_t size) {
    for (uint32_t k = 0; k < size; ++k) {
      if (bytes[k] != 0) return false;
    }
    if (!report_.identifyAsked && !Identify()) return false;
    return SilentWindow(spi_.spi_read_status());
  }

  // A copy of nothing but 0 from a window whose status and identification read 0
  // too: a Write Enable then tells a chip (its latch reads 1) from a window with no
  // SPI flash behind it. A real chip is left with its latch set, as after any Write
  // Enable, only in that case.
  bool NoSpiFlash(const uint8_t* bytes, uint32_t size) {
    if (report_.chip.word != 0) return false;
    for (uint32_t k = 0; k < size; ++k) {
      if (bytes[k] != 0) return false;
    }
    if (!SilentWindow(spi_.spi_read_status())) return false;
    if (!spi_.spi_write_enable()) return false;
    return SilentWindow(spi_.spi_read_status());
  }

  // Reads the flash a second time, a chunk at a time, and requires it to match.
  bool ReadsAgain(const uint8_t* first, uint32_t size) {
    std::unique_ptr<uint8_t[]> chunk = AllocateBuffer(std::min(kBlankCheckChunk, size));
    for (uint32_t done = 0; done < size; done += kBlankCheckChunk) {
      const uint32_t length = std::min(kBlankCheckChunk, size - done);
      if (spi_.spi_read(chunk.get(), length, done) != 1) {
        surface_.SetStatus(kActionTextBackupReadFailed);
        return false;
      }
      if (std::memcmp(chunk.get(), first + done, length) != 0) {
        surface_.SetStatus(kActionTextBackupReadsDiffer);
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<uint8_t[]> AllocateBuffer(size_t size) const {
    return AllocateZeroed(size, setup_.bufferLimit);
  }

  Surface& surface_;
  ControllerList& list_;
  const int index_;
  const FlashActionInputs& inputs_;
  FlashActionReport& report_;
  const FlashActionSetup& setup_;
  SpiController spi_;
  bool writing_ = false;
  uint64_t bytes_read_ = 0;
};

}  // namespace

std::string FlashChipText(const FlashChipId& chip) {
  if (!chip.Plausible()) {
    return "the flash chip was not identified (it answered " + chip.Text() +
           "); the 16 MiB limits apply";
  }
  return "flash chip " + chip.Text() + " (" + std::to_string(chip.size() / kBackupUnit) + " KB)";
}

uint32_t ChipEraseWaitMs(uint32_t chip_bytes) {
  const uint64_t mib = (static_cast<uint64_t>(chip_bytes) + (1u << 20) - 1) >> 20;
  return static_cast<uint32_t>(std::max<uint64_t>(kChipEraseWaitMs, mib * kChipEraseWaitMsPerMiB));
}

const char* FlashStateToken(FlashState state) {
  switch (state) {
    case FlashState::kUntouched:
      return "untouched";
    case FlashState::kErased:
      return "erased";
    case FlashState::kProgrammed:
      return "programmed";
    case FlashState::kDiffers:
      return "differs";
    case FlashState::kDone:
      break;
  }
  return "done";
}

const char* FlashStateText(FlashState state) {
  switch (state) {
    case FlashState::kUntouched:
      return kFlashStateTextUntouched;
    case FlashState::kErased:
      return kFlashStateTextErased;
    case FlashState::kProgrammed:
      return kFlashStateTextProgrammed;
    case FlashState::kDiffers:
      return kFlashStateTextDiffers;
    case FlashState::kDone:
      break;
  }
  return "";
}

bool RunFlashAction(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
                    const FlashActionInputs& inputs, FlashActionReport* report) {
  return RunFlashAction(hw, clock, surface, list, index, inputs, report, FlashActionSetup());
}

bool RunFlashAction(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
                    const FlashActionInputs& inputs, FlashActionReport* report,
                    const FlashActionSetup& setup) {
  // The engine's waits let the window handle clicks; one of them must not start a
  // second action on top of this one.
  if (setup.running != nullptr && *setup.running) {
    surface.SetStatus(kActionTextAlreadyRunning);
    return false;
  }
  RunningMark running(setup.running);
  FlashActionReport unused;
  FlashActionReport& kept = report != nullptr ? *report : unused;
  kept = FlashActionReport();
  if (index < 0 || index >= list.count || index >= MaxControllers) {
    surface.SetStatus(kActionTextNoController);
    return false;
  }
  try {
    return Runner(hw, clock, surface, list, index, inputs, kept, setup).Run();
  } catch (const std::bad_alloc&) {
    surface.SetStatus(kActionTextNoMemory);
    return false;
  } catch (const StopAction& stop) {
    kept.interruptedBy = stop.signal_number;
    return false;
  }
}

bool ReadPowerStatus(HwAccess& hw, uint16_t location, uint8_t* status) {
  uint8_t pointer = 0;
  if (!hw.PciReadB(location, kPciCapabilityPointer, &pointer)) return false;
  for (int visited = 0; pointer != 0 && visited < kMaxCapabilities; ++visited) {
    uint8_t id = 0;
    if (!hw.PciReadB(location, pointer, &id)) return false;
    if (id == kPciCapPowerManagement) {
      return hw.PciReadB(location, static_cast<uint8_t>(pointer + kPciPmControlStatus), status);
    }
    if (!hw.PciReadB(location, static_cast<uint8_t>(pointer + 1), &pointer)) return false;
  }
  return false;
}

}  // namespace ktx
