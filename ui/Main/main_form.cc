#include "ui/Main/main_form.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>

#include "flash/header.h"
#include "flash/number_text.h"
#include "hw/hex_digit.h"
#include "hw/pci.h"
#include "hw/winio.h"
#include "ops/diagnostics.h"
#include "ops/flash_action.h"
#include "session/backend_session.h"
#include "session/flash_run.h"
#include "ui/Main/form_texts.h"

namespace ktx {

namespace main_unit {
std::string SettingsPath;
bool AdvancedMode = false;
ktx::ControllerList ControllerList;

void Reset() {
  SettingsPath.clear();
  AdvancedMode = false;
  ControllerList = ktx::ControllerList();
}
}  // namespace main_unit

namespace {

using main_unit::AdvancedMode;
using main_unit::SettingsPath;

// Hidden unless the settings enable the advanced mode, in this order.
constexpr Control kAdvancedControls[] = {
    Control::Label2,
    Control::cbVID,
    Control::txtVID,
    Control::cbClassCode,
    Control::txtClassCode,
    Control::lbltxtBinHasOptionROM,
    Control::lbltxtFlashHasOptionROM,
    Control::RadCompareFlash,
    Control::RadEraseFlash,
    Control::RadBackupSpecifiedSize,
    Control::txtBackupSize,
    Control::Label1,
    Control::BackupFileEdit,
    Control::BackupBtn,
};

// The controls that could start an action, load a file, pick another controller,
// list the controllers or read diagnostics; disabled while a flash action runs.
constexpr Control kBusyControls[] = {
    Control::UpdateBtn,
    Control::LoadBtn,
    Control::BackupBtn,
    Control::btnRefresh,
    Control::comboPCIeDeviceList,
    Control::RadUpdateFlash,
    Control::RadCompareFlash,
    Control::RadEraseFlash,
    Control::RadBackupSpecifiedSize,
    Control::RadBackupHeader,
    Control::RadBackupOptionROM,
    Control::BtnReadPci,
    Control::ListBoxPci,
    Control::BtnReadMem,
};

// The radio buttons by Tag.
constexpr Control kActionRadios[] = {
    Control::RadUpdateFlash,         Control::RadCompareFlash, Control::RadEraseFlash,
    Control::RadBackupSpecifiedSize, Control::RadBackupHeader, Control::RadBackupOptionROM,
};

std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

int TagOf(Control radio) {
  for (int tag = 0; tag < static_cast<int>(std::size(kActionRadios)); ++tag)
    if (kActionRadios[tag] == radio) return tag;
  return -1;
}

// The memory view's address: hexadecimal digits only, either case, leading zeros
// allowed, at most 0xFFFFFFFF.
bool ParseHexAddress(const std::string& text, uint32_t* address) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char ch : text) {
    const int digit = HexDigit(ch);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return false;
  }
  *address = static_cast<uint32_t>(value);
  return true;
}

// What the window says of a lock on the controller at `location` that it did not
// get: in the status box words that fit it ("Controller in use by process 1234
// (ktx740upd)"), the whole account as its tooltip ("Controller 02:00.0 is in use by
// ...; nothing was done").
void LockRefusalTexts(LockStatus status, const std::string& holder, const std::string& reason,
                      uint16_t location, std::string* text, std::string* detail) {
  const std::string controller = LocationText(location);
  const std::string who = holder.empty() ? std::string("another program") : holder;
  if (status == LockStatus::kBusy) {
    *text = "Controller in use by " + who;
    *detail = "Controller " + controller + " is in use by " + who + "; nothing was done";
  } else {
    *text = "Cannot lock controller " + controller;
    *detail = "Cannot lock controller " + controller + ": " + reason;
  }
}

}  // namespace

std::string Driver::DescribeOpenFailure(uint32_t error) { return WinIoOpenFailureText(error); }

// Sets FBusy for the length of a flash action and keeps the operator from starting
// anything else meanwhile: the controls are disabled, and given back their own
// states afterwards.
class TForm1::BusyScope {
 public:
  explicit BusyScope(TForm1& form) : form_(form), focus_(form.view_.FocusedControl()) {
    form_.FBusy = 1;
    form_.savedEnabled_.clear();
    for (Control control : kBusyControls) {
      form_.savedEnabled_.emplace_back(control, form_.view_.Enabled(control));
      form_.view_.SetEnabled(control, false);
    }
  }
  ~BusyScope() {
    for (const auto& [control, enabled] : form_.savedEnabled_)
      form_.view_.SetEnabled(control, enabled);
    form_.savedEnabled_.clear();
    form_.FBusy = 0;
    // Disabling the focused control (Run, as a rule) took the keyboard focus away; it
    // goes back there, unless the operator has put it elsewhere meanwhile.
    if (focus_ && !form_.view_.FocusedControl()) form_.view_.FocusControl(*focus_);
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  TForm1& form_;
  std::optional<Control> focus_;  // the control that had the focus when the action began
};

// Marks a handler that talks to the hardware. The flash engine lets the window handle
// its messages while it waits, and a second operation must not start on the
// hardware in the middle of one: such a handler raised from the pump is dropped.
class TForm1::HardwareScope {
 public:
  explicit HardwareScope(TForm1& form) : form_(form) { ++form_.hardwareDepth_; }
  ~HardwareScope() { --form_.hardwareDepth_; }
  HardwareScope(const HardwareScope&) = delete;
  HardwareScope& operator=(const HardwareScope&) = delete;

 private:
  TForm1& form_;
};

TForm1::TForm1(View& view, const FormEnvironment& env)
    : view_(view), env_(env), hw_(&env.driver->backend()) {
  view_.SetGaugeColours(kGaugeBackground, kGaugeBar);

  if (!env_.settingsPath.empty()) {
    SettingsPath = env_.settingsPath;
  } else {
    SettingsPath = kSettingsFileName;
    if (SettingsPath.find('\\') == std::string::npos) SettingsPath = env_.programDir + SettingsPath;
  }
  ReadINI(SettingsPath);

  if (!AdvancedMode)
    for (Control control : kAdvancedControls) view_.SetVisible(control, false);

  view_.SetEnabled(Control::BtnReadPci, false);
  view_.SetEnabled(Control::BtnReadMem, false);

  uint32_t error = 0;
  FDriverOpen = env_.driver->Open(&error);
  FDriverWarning = env_.driver->Warning();
  if (!FDriverOpen) {
    FDriverError = error;
  } else {
    view_.SetEnabled(Control::BtnReadPci, true);
    view_.SetEnabled(Control::BtnReadMem, true);
    FPciLocations = std::make_unique<std::vector<std::string>>();
    FBusy = 0;
  }
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::ReadINI(const std::string& path) {
  if (!env_.readIniString) return;
  int32_t value = 0;
  if (!TryStrToInt(env_.readIniString(path, kSettingsSection, kSettingsKey), &value)) value = 0;
  AdvancedMode = value != 0;
}

void TForm1::Handle(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // What the framework does with an exception that leaves an event handler.
    view_.ShowErrorBox(e.what());
  }
  if (closeRequested_ && Idle()) {
    closeRequested_ = false;
    view_.Close();
  }
}

bool TForm1::IsListedController(int index) const {
  return index >= 0 && index < main_unit::ControllerList.count;
}

void TForm1::FormCreate() {
  Handle([this] {
    if (env_.fileVersion) {
      const FileVersion& v = *env_.fileVersion;
      view_.SetCaption(Format(kFormCaptionVersion, static_cast<int>(v.major),
                              static_cast<int>(v.minor), static_cast<int>(v.release),
                              static_cast<int>(v.build)));
    } else {
      view_.SetCaption(kFormCaption);
    }
    RefreshDeviceList();
    // After the listing, which empties the status box first.
    if (!FDriverWarning.empty()) {
      AppendStatus((Status().empty() ? kWarningPrefix : std::string("\n") + kWarningPrefix) +
                   FDriverWarning);
    }
  });
}

void TForm1::RefreshDeviceList() {
  if (FBusy != 0) return;
  if (!FDriverOpen) {
    view_.ShowSystemBox(env_.driver->DescribeOpenFailure(FDriverError), kErrorCaption);
    return;
  }
  HardwareScope hardware(*this);
  ktx::ControllerList& list = main_unit::ControllerList;
  SetStatus("");
  view_.SetText(Control::HeaderVerLableEdit, "");
  list.count = ScanControllers(hw_, *this, list);
  if (list.count <= 0) {
    chosen_.reset();
    return;
  }
  int index = -1;
  if (chosen_) {
    // The controller chosen before stays chosen while it is there; one that has gone
    // leaves nothing chosen, so that Run never falls onto another.
    for (int i = 0; i < list.count && index < 0; ++i) {
      if (list.entries[i].location == *chosen_) index = i;
    }
    if (index < 0) {
      chosen_.reset();
      SetField(Field::kFlashHeaderVersion, "");
      SetField(Field::kFlashHasOptionRom, "");
      view_.SetItemIndex(Control::comboPCIeDeviceList, -1);
      return;
    }
  } else {
    // A remembered controller that the new listing no longer reaches falls back to
    // the first one.
    index = IsListedController(list.selectedIndex) ? list.selectedIndex : 0;
  }
  ShowHeaderFor(index);
  view_.SetItemIndex(Control::comboPCIeDeviceList, index);
}

void TForm1::ShowHeaderFor(int index) {
  chosen_.reset();
  if (!IsListedController(index)) {
    SetField(Field::kFlashHeaderVersion, "");
    SetField(Field::kFlashHasOptionRom, "");
    return;
  }
  const ControllerEntry& entry = main_unit::ControllerList.entries[index];
  chosen_ = entry.location;
  session::BackendSession* session = env_.driver->session();
  const std::string refusal = FlashRefusal(entry);
  if (!refusal.empty() || session == nullptr) {
    // Its SPI engine is never driven: a foreign function's BAR5 holds registers of its
    // own.
    SetField(Field::kFlashHeaderVersion, "");
    SetField(Field::kFlashHasOptionRom, "");
    if (!refusal.empty()) SetStatus(ControllerLabel(entry) + ": " + refusal);
    return;
  }
  session::HeaderReadOptions options;
  options.holdSignals = true;
  const session::FlashHeaderView header =
      session::ReadFlashHeaderAt(*session, entry.location, *this, options);
  if (!header.notRead.empty()) {
    // Another program is at the flash, or the function is not what the listing
    // found: it is not read, and nothing of it is shown.
    SetField(Field::kFlashHeaderVersion, "");
    SetField(Field::kFlashHasOptionRom, "");
    if (header.lock != LockStatus::kHeld) {
      std::string text, detail;
      LockRefusalTexts(header.lock, header.lockHolder, header.lockReason, entry.location, &text,
                       &detail);
      ShowStatus(text, detail);
    } else {
      SetStatus(LocationText(entry.location) + ": " + header.notRead);
    }
  }
  // No SPI flash behind its BAR5: the reader found nothing to say so of itself.
  if (header.error == session::kNoSpiFlashText) {
    SetStatus(LocationText(entry.location) + ": " + session::kNoSpiFlashText);
  }
  // An update or erase of it that did not finish (a power cut, a crash): the operator
  // hears it before anything else.
  if (!header.unfinished.empty()) SetStatus(header.unfinished);
  if (header.signal != 0) SignalArrived(header.signal);
}

void TForm1::SignalArrived(int signal_number) {
  if (env_.signalArrived) env_.signalArrived(signal_number);
}

void TForm1::ButtonClicked(Control button) {
  switch (button) {
    case Control::btnRefresh:
      btnRefreshClick();
      break;
    case Control::LoadBtn:
      LoadBtnClick();
      break;
    case Control::UpdateBtn:
      UpdateBtnClick();
      break;
    case Control::ExitBtn:
      ExitBtnClick();
      break;
    case Control::BackupBtn:
      BackupBtnClick();
      break;
    case Control::BtnReadPci:
      BtnReadPciClick();
      break;
    case Control::BtnReadMem:
      BtnReadMemClick();
      break;
    default:
      break;
  }
}

void TForm1::btnRefreshClick() {
  Handle([this] {
    if (FBusy != 0 || hardwareDepth_ > 0) return;
    main_unit::ControllerList.selectedIndex = 0;
    RefreshDeviceList();
  });
}

void TForm1::comboPCIeDeviceListSelect() {
  Handle([this] {
    if (FBusy != 0 || hardwareDepth_ > 0) return;
    SetStatus("");
    HardwareScope hardware(*this);
    // An index outside the listing empties the boxes and reaches no controller.
    ShowHeaderFor(view_.ItemIndex(Control::comboPCIeDeviceList));
  });
}

void TForm1::ExitBtnClick() {
  Handle([this] {
    if (Idle())
      view_.Close();
    else
      closeRequested_ = true;
  });
}

bool TForm1::FormCloseQuery() {
  if (Idle()) return true;
  closeRequested_ = true;
  return false;
}

void TForm1::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  view_.StopTimer(RefreshTimerId);
  env_.driver->Close();
}

void TForm1::WMDeviceChange() {
  if (FBusy != 0) return;
  view_.StopTimer(RefreshTimerId);
  view_.StartTimer(RefreshTimerId, kRefreshDelayMs);
}

void TForm1::WMTimer(unsigned id) {
  if (id != RefreshTimerId) return;
  view_.StopTimer(RefreshTimerId);
  Handle([this] {
    if (FBusy == 0 && hardwareDepth_ > 0) {
      // Raised from the pump of a listing or header read: list once that is over.
      view_.StartTimer(RefreshTimerId, kRefreshDelayMs);
      return;
    }
    RefreshDeviceList();
  });
}

// ---------------------------------------------------------------------------
// Flash action controls

void TForm1::UpdateBtnClick() {
  Handle([this] {
    if (FBusy != 0 || hardwareDepth_ > 0) return;
    // Run acts on the controller the box names, and only once the flash boxes show it.
    const int index = NamedController();
    if (index < 0) {
      SetStatus(kNoControllerSelected);
      return;
    }
    const uint16_t location = main_unit::ControllerList.entries[index].location;
    if (!chosen_ || *chosen_ != location) {
      view_.SetItemIndex(Control::comboPCIeDeviceList, index);
      SetStatus("");
      HardwareScope hardware(*this);
      ShowHeaderFor(index);
    }
    std::vector<std::string> notices;
    {
      BusyScope busy(*this);
      HardwareScope hardware(*this);
      notices = RunSelectedAction(location, index);
    }
    // The action's notice ("Please reboot PC ...") once the controller is free and
    // the window idle: an operator who leaves it open keeps no other program off the
    // controller, and a close asked for meanwhile takes effect at once.
    for (const std::string& notice : notices) view_.ShowMessageDialog(notice);
  });
}

int TForm1::NamedController() {
  const std::string text = view_.Text(Control::comboPCIeDeviceList);
  const ktx::ControllerList& list = main_unit::ControllerList;
  for (int i = 0; i < list.count && i < MaxControllers; ++i) {
    if (ControllerLabel(list.entries[i]) == text) return i;
  }
  return -1;
}

std::vector<std::string> TForm1::RunSelectedAction(uint16_t location, int index) {
  int action = -1;
  for (int tag = 0; tag < static_cast<int>(std::size(kActionRadios)); ++tag) {
    if (view_.Checked(kActionRadios[tag])) {
      action = tag;
      break;
    }
  }
  // Update and compare act only on a file that passes the Load File checks now: the
  // one the box names, read and checked again, so that neither an edit of the box nor
  // a change of the file since it was loaded reaches the flash unchecked. A failure
  // shows what Load File shows and leaves Run disabled.
  std::string imagePath = view_.Text(Control::FwFilenameEdit);
  std::shared_ptr<const std::vector<uint8_t>> image;
  if (action == UpdateFlash || action == CompareFlash) {
    if (!CheckImageFile(false)) return {};
    SetRunEnabled(true);
    // The path and bytes that passed, held for the whole action: an edit of the box
    // while it runs drops checkedImage_.
    imagePath = checkedImage_->path;
    image = checkedImage_->bytes;
  }
  session::BackendSession* session = env_.driver->session();
  if (session == nullptr) {
    SetStatus(kNoControllerSelected);
    return {};
  }

  session::FlashRunRequest request;
  request.location = location;
  request.inputs.action = action;
  request.inputs.imagePath = imagePath;
  // Exactly the bytes that passed the check: the path is not read a second time.
  request.inputs.imageBytes = image.get();
  request.inputs.backupSizeText = view_.Text(Control::txtBackupSize);
  request.inputs.backupPath = view_.Text(Control::BackupFileEdit);
  request.imageVersion = view_.Text(Control::BinHeaderVerLableEdit);
  // What an update or erase leaves is shown, not what the flash held before.
  request.readHeaderAfter = true;
  request.program = env_.programName;
  request.writeSpan = env_.writeSpan;
  request.running = &flashActionRunning_;
  // The run's lines beside the status box.
  class Notes : public session::FlashRunObserver {
   public:
    explicit Notes(const std::function<void(const std::string&)>& note) : note_(note) {}
    void Note(const std::string& line) override {
      if (note_) note_(line);
    }

   private:
    const std::function<void(const std::string&)>& note_;
  } notes(env_.note);
  const session::FlashRunResult result = session::RunFlash(*session, request, *this, &notes);
  ShowRunEnd(result, location);
  if (result.end == session::FlashRunEnd::kDone && action == UpdateFlash) {
    // A later listing selects the controller just updated.
    main_unit::ControllerList.selectedIndex = index;
  }
  if (result.signal != 0) SignalArrived(result.signal);
  return result.notices;
}

void TForm1::ShowRunEnd(const session::FlashRunResult& result, uint16_t location) {
  switch (result.end) {
    case session::FlashRunEnd::kRefused:
    case session::FlashRunEnd::kUsage:
    case session::FlashRunEnd::kDeclined:  // the window asks nothing: not reached
      SetStatus(result.status);
      break;
    case session::FlashRunEnd::kInterrupted:
      // Where the flash was left, once something was written.
      SetStatus(result.report.flash == FlashState::kUntouched
                    ? result.status
                    : result.status + ". " + FlashStateText(result.report.flash));
      break;
    case session::FlashRunEnd::kFailed:
      if (result.lock != LockStatus::kHeld) {
        // The controller is this program's from its first register access to the end
        // of the action; when another program has it, nothing is done.
        std::string text, detail;
        LockRefusalTexts(result.lock, result.lockHolder, result.reason, location, &text, &detail);
        ShowStatus(text, detail);
      } else if (result.status == session::kFlashFileNotWritten) {
        SetStatus(result.status + ": " + result.reason);
      } else if (!result.actionRan && !result.backupFirstFailed) {
        SetStatus(result.status);
      }
      break;
    case session::FlashRunEnd::kDone:
      break;
  }
  // What an update or erase left, read under the same lock; a function that went
  // meanwhile leaves the boxes empty.
  if (result.after.present || !result.after.notRead.empty()) {
    SetField(Field::kFlashHeaderVersion, result.after.version);
    SetField(Field::kFlashHasOptionRom, result.after.optionRom);
  }
}

// False when the size box, trimmed, is empty or not above 0; throws ConvertError when
// it is not a whole number.
bool TForm1::ConfirmBackupSize() {
  const std::string size = Trim(view_.Text(Control::txtBackupSize));
  return !size.empty() && StrToInt(size) > 0;
}

void TForm1::FlashActionClicked(Control sender) {
  Handle([this, sender] {
    if (FBusy != 0) return;
    view_.SetEnabled(Control::UpdateBtn, false);
    view_.SetEnabled(Control::BackupFileEdit, false);
    view_.SetEnabled(Control::BackupBtn, false);
    view_.SetEnabled(Control::txtBackupSize, false);
    switch (TagOf(sender)) {
      case UpdateFlash:
      case CompareFlash:
        if (Trim(view_.Text(Control::FwFilenameEdit)).empty())
          checkedImage_.reset();
        else if (CheckImageFile(false))
          view_.SetEnabled(Control::UpdateBtn, true);
        break;
      case EraseFlash:
        view_.SetEnabled(Control::UpdateBtn, true);
        break;
      case BackupSpecifiedSize:
      case BackupHeader:
      case BackupOptionROM:
        view_.SetEnabled(Control::BackupFileEdit, true);
        view_.SetEnabled(Control::BackupBtn, true);
        if (!Trim(view_.Text(Control::BackupFileEdit)).empty())
          view_.SetEnabled(Control::UpdateBtn, true);
        if (sender == Control::RadBackupSpecifiedSize) {
          view_.SetEnabled(Control::txtBackupSize, true);
          if (!ConfirmBackupSize()) view_.SetEnabled(Control::UpdateBtn, false);
        }
        break;
      default:
        break;
    }
  });
}

void TForm1::LoadBtnClick() {
  Handle([this] {
    if (FBusy != 0) return;
    if (headerDialogDir_.empty()) headerDialogDir_ = DialogDir();
    FileDialogRequest request{kBinFileFilter, kBinDefaultExt, headerDialogDir_, true};
    std::string path;
    if (!view_.RunFileDialog(Control::HeaderBinDialog, request, &path)) return;
    view_.SetEnabled(Control::UpdateBtn, false);
    view_.SetText(Control::FwFilenameEdit, path);
    if (CheckImageFile(true)) view_.SetEnabled(Control::UpdateBtn, true);
  });
}

std::string TForm1::DialogDir() const {
  return env_.dialogDir.empty() ? env_.programDir : env_.dialogDir;
}

bool TForm1::CheckImageFile(bool clearStatus) {
  checkedImage_.reset();
  const std::string path = view_.Text(Control::FwFilenameEdit);
  LoadedHeaderImage loaded;
  if (!LoadHeaderImage(*this, path, clearStatus, &loaded)) return false;
  checkedImage_ =
      CheckedImage{path, std::make_shared<const std::vector<uint8_t>>(std::move(loaded.bytes))};
  return true;
}

void TForm1::FwFilenameEditChange() {
  if (!checkedImage_ || view_.Text(Control::FwFilenameEdit) == checkedImage_->path) return;
  // The box no longer names the file that was checked: what it showed of that file
  // goes, and Run waits for the next load.
  checkedImage_.reset();
  SetField(Field::kBinHeaderVersion, "");
  SetField(Field::kBinHasOptionRom, "");
  if (view_.Checked(Control::RadUpdateFlash) || view_.Checked(Control::RadCompareFlash))
    SetRunEnabled(false);
}

void TForm1::BackupBtnClick() {
  Handle([this] {
    if (FBusy != 0) return;
    if (backupDialogDir_.empty()) backupDialogDir_ = DialogDir();
    FileDialogRequest request{kBinFileFilter, kBinDefaultExt, backupDialogDir_, false};
    std::string path;
    if (!view_.RunFileDialog(Control::BrowseBackupDialog, request, &path)) return;
    SetStatus("");
    view_.SetText(Control::BackupFileEdit, path);
    if (view_.Checked(Control::RadBackupSpecifiedSize) && !ConfirmBackupSize()) {
      view_.SetEnabled(Control::UpdateBtn, false);
      return;
    }
    view_.SetEnabled(Control::UpdateBtn, true);
  });
}

// ---------------------------------------------------------------------------
// Diagnostics panel

void TForm1::ClearDiagnostics() {
  view_.ClearItems(Control::ListBoxPci);
  if (FPciLocations) FPciLocations->clear();
  for (int row = 0; row < kGridSize; ++row)
    for (int column = 0; column < kGridSize; ++column)
      view_.SetCell(Control::GridHex, column, row, "");
  for (int i = 0; i < kGridSize - 1; ++i) {
    view_.SetCell(Control::GridHex, i + 1, 0, Format(kHexByte, i));
    view_.SetCell(Control::GridHex, 0, i + 1, Format(kHexByte, i * 16));
  }
  view_.ClearItems(Control::MemoPci);
}

void TForm1::BtnReadPciClick() {
  Handle([this] {
    if (FBusy != 0 || hardwareDepth_ > 0) return;
    HardwareScope hardware(*this);
    ClearDiagnostics();
    std::vector<PciFunction> functions;
    const char* failure = ListPciFunctions(hw_, &functions);
    for (const PciFunction& function : functions) {
      view_.AddItem(Control::ListBoxPci, function.label);
      if (FPciLocations) FPciLocations->push_back(std::to_string(function.location));
    }
    if (failure != nullptr) {
      ShowMessage(failure);
      return;
    }
    if (view_.ItemCount(Control::ListBoxPci) > 0) {
      view_.SetItemIndex(Control::ListBoxPci, 0);
      ListDiagnosticsPci();
    }
  });
}

void TForm1::ListBoxPciClick() {
  Handle([this] {
    if (FBusy != 0 || hardwareDepth_ > 0) return;
    HardwareScope hardware(*this);
    ListDiagnosticsPci();
  });
}

void TForm1::ListDiagnosticsPci() {
  if (!FPciLocations) return;
  const int index = view_.ItemIndex(Control::ListBoxPci);
  if (index < 0 || index >= static_cast<int>(FPciLocations->size())) return;
  const uint16_t location = static_cast<uint16_t>(std::stoul((*FPciLocations)[index]));

  ConfigDump dump;
  const char* failure = DumpConfig(hw_, location, &dump);
  for (int offset = 0; offset < dump.filled; ++offset) {
    view_.SetCell(Control::GridHex, offset % 16 + 1, offset / 16 + 1,
                  Format(kHexByte, dump.bytes[offset]));
  }
  // A failed byte read leaves the summary of the function shown before.
  if (dump.filled == static_cast<int>(sizeof dump.bytes)) {
    view_.ClearItems(Control::MemoPci);
    for (const std::string& line : dump.lines) view_.AddItem(Control::MemoPci, line);
  }
  if (failure != nullptr) ShowMessage(failure);
}

void TForm1::BtnReadMemClick() {
  Handle([this] {
    if (FBusy != 0 || hardwareDepth_ > 0) return;
    const std::string text = view_.Text(Control::EditAddrMem);
    if (text.empty()) return;
    uint32_t address = 0;
    if (!ParseHexAddress(text, &address)) {
      view_.SetText(Control::EditAddrMem, "");
      return;
    }
    HardwareScope hardware(*this);
    ClearDiagnostics();
    for (uint32_t row = 0; row < 16; ++row) {
      for (uint32_t column = 0; column < 16; column += 4) {
        uint32_t value = 0;
        if (!hw_.GetPhyMem(address + row * 16 + column, &value)) {
          ShowMessage(kGetPhyMemFailed);
          return;
        }
        for (uint32_t byte = 0; byte < 4; ++byte)
          view_.SetCell(Control::GridHex, static_cast<int>(column + byte + 1),
                        static_cast<int>(row + 1), Format(kHexByte, (value >> (8 * byte)) & 0xFF));
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Surface

void TForm1::SetStatus(const std::string& text) { ShowStatus(text, text); }

void TForm1::ShowStatus(const std::string& text, const std::string& detail) {
  view_.SetText(Control::StatusEdit, text);
  view_.SetHint(Control::StatusEdit, detail);
}
std::string TForm1::Status() { return view_.Text(Control::StatusEdit); }
void TForm1::SetGaugeRange(int minimum, int maximum) { view_.SetGaugeRange(minimum, maximum); }
void TForm1::SetGauge(int position) { view_.SetGaugePosition(position); }
void TForm1::ShowMessage(const std::string& text) { view_.ShowMessage(text); }
void TForm1::ShowMessageDialog(const std::string& text) { view_.ShowMessageDialog(text); }
void TForm1::ProcessMessages() { view_.ProcessMessages(); }

void TForm1::SetField(Field field, const std::string& text) {
  switch (field) {
    case Field::kBinHeaderVersion:
      view_.SetText(Control::BinHeaderVerLableEdit, text);
      break;
    case Field::kBinHasOptionRom:
      view_.SetText(Control::lbltxtBinHasOptionROM, text);
      break;
    case Field::kFlashHeaderVersion:
      view_.SetText(Control::HeaderVerLableEdit, text);
      break;
    case Field::kFlashHasOptionRom:
      view_.SetText(Control::lbltxtFlashHasOptionROM, text);
      break;
  }
}

void TForm1::SetRunEnabled(bool enabled) {
  // During an action the Run button stays disabled; the state it gets back then is
  // the one asked for last.
  for (auto& [control, saved] : savedEnabled_) {
    if (control == Control::UpdateBtn) {
      saved = enabled;
      return;
    }
  }
  view_.SetEnabled(Control::UpdateBtn, enabled);
}

void TForm1::ClearControllers() { view_.ClearItems(Control::comboPCIeDeviceList); }
void TForm1::AddController(const std::string& label) {
  view_.AddItem(Control::comboPCIeDeviceList, label);
}
void TForm1::SelectController(int index) {
  view_.SetItemIndex(Control::comboPCIeDeviceList, index);
}

void TForm1::Print(const std::string& text) { std::cout << text << std::flush; }

FilterTexts TForm1::Filters() {
  FilterTexts filters;
  filters.vendor_checked = view_.Checked(Control::cbVID);
  filters.vendor_text = view_.Text(Control::txtVID);
  filters.class_checked = view_.Checked(Control::cbClassCode);
  filters.class_text = view_.Text(Control::txtClassCode);
  return filters;
}

}  // namespace ktx
