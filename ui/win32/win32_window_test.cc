// ktx740upd_win.exe's window in this process: the real window and native controls,
// built as the program builds them, over TForm1 on the emulated machine. The controls
// are checked against the form's table in both modes, then driven as the operator
// drives them (clicks, typed text, Tab) through every flash action and the
// diagnostics panel. The message boxes and file dialogs are answered here instead of
// opening: scripts/test-gui.sh shows the real program's on the screen.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "session/backend_session.h"
#include "session/controller_lock.h"
#include "session/flash_log.h"
#include "sim/image_builder.h"
#include "sim/machine.h"
#include "ui/Main/form_layout.h"
#include "ui/Main/form_layout_testutil.h"
#include "ui/Main/form_texts.h"
#include "ui/Main/main_form.h"
#include "ui/Main/session_driver.h"
#include "ui/win32/layout.h"
#include "ui/win32/wide_text.h"
#include "ui/win32/win32_view.h"

namespace ktx::win32 {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChipSize = 524288;
constexpr char kCaption[] = "KTX740 Header Update Tool v1.0.0.1";
// The trace's entry for a disk rescan; no status text looks like it.
constexpr char kRescan[] = "<rescan>";

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The update image: header version 02.00.00.07 with a 4K option ROM, 8K in all.
std::vector<uint8_t> NewImage() {
  return sim::ImageBuilder().Version(2, 0, 0, 7).OptionRomOffset(0x1000).OptionRom(0x1000).Build();
}

// Where a window lies within its parent's client area.
RECT Place(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

bool Shown(HWND hwnd) { return (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }

// The pixels an edit box's text leaves free in its formatting rectangle (negative:
// cut off).
int TextRoom(HWND edit) {
  RECT format = {};
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  const int length = GetWindowTextLengthW(edit);
  std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
  text.resize(static_cast<size_t>(std::max(GetWindowTextW(edit, &text[0], length + 1), 0)));
  SIZE size = {0, 0};
  HDC dc = GetDC(edit);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(edit, dc);
  return static_cast<int>(format.right - format.left - size.cx);
}

// The sizes of the cells between the grid lines along a line of pixels: the lines'
// colour is the colour of most one-pixel runs, and a cell ends where a line ends.
std::vector<int> CellSizes(const std::vector<COLORREF>& pixels) {
  std::map<COLORREF, int> single;
  for (size_t i = 0, j = 0; i < pixels.size(); i = j + 1) {
    for (j = i; j + 1 < pixels.size() && pixels[j + 1] == pixels[i]; ++j) {
    }
    if (j == i) ++single[pixels[i]];
  }
  if (single.empty()) return {};
  const COLORREF line = std::max_element(single.begin(), single.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                        })->first;
  std::vector<int> sizes;
  int previousEnd = -1;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (pixels[i] != line || (i + 1 < pixels.size() && pixels[i + 1] == line)) continue;
    sizes.push_back(static_cast<int>(i) - previousEnd - 1);
    previousEnd = static_cast<int>(i);
  }
  return sizes;
}

// The window with the operator's answers instead of boxes and dialogs: each box's
// text is kept, in order, and so is every text the status box was given.
class TestWindow : public Win32View {
 public:
  using Win32View::Win32View;

  void SetText(Control control, const std::string& text) override {
    if (control == Control::StatusEdit) trace.push_back(text);
    Win32View::SetText(control, text);
  }
  void ShowMessage(const std::string& text) override { Box(text); }
  void ShowMessageDialog(const std::string& text) override { Box(text); }
  void ShowErrorBox(const std::string& text) override { Box(text); }
  void ShowSystemBox(const std::string& text, const std::string& caption) override {
    Box(caption + ": " + text);
  }
  bool RunFileDialog(Control, const FileDialogRequest&, std::string* path) override {
    if (answers.empty()) return false;
    *path = answers.front();
    answers.pop_front();
    return true;
  }

  std::vector<std::string> boxes;
  std::vector<std::string> trace;
  std::deque<std::string> answers;  // what the operator picks in the file dialogs
  std::function<void()> onBox;      // runs while a box is open

 private:
  void Box(const std::string& text) {
    boxes.push_back(text);
    if (onBox) onBox();
  }
};

// Another program's hold on an emulated controller: the lock, on its flash file, that
// the window takes for the controller (one byte at 2^62).
class FlashLock {
 public:
  explicit FlashLock(const fs::path& flash) {
    file_ = CreateFileW(flash.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~FlashLock() {
    if (held_) Unlock();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool Take() {
    OVERLAPPED at = Where();
    held_ = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    return held_;
  }
  void Unlock() {
    OVERLAPPED at = Where();
    UnlockFileEx(file_, 0, 1, 0, &at);
    held_ = false;
  }

 private:
  static OVERLAPPED Where() {
    OVERLAPPED at = {};
    at.OffsetHigh = 1u << 30;  // 2^62
    return at;
  }
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool held_ = false;
};

// True when no one holds the controller whose flash file is `flash`.
bool LockIsFree(const fs::path& flash) {
  FlashLock probe(flash);
  return probe.Take();
}

class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ktx740-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteBytes(Path("new.bin"), NewImage());
    flash1_ = sim::ImageBuilder().Version(3, 2, 1, 0).Size(kChipSize).Build();
    WriteBytes(Path("flash1.bin"), flash1_);
  }

  void TearDown() override {
    if (view_) {
      view_->set_form(nullptr);
      DestroyWindow(view_->hwnd());
    }
    form_.reset();
    view_.reset();
    // The next test registers the window classes again.
    for (const wchar_t* name : {kFormClass, kGaugeClass, kGridClass})
      UnregisterClassW(name, GetModuleHandleW(nullptr));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    driver_.reset();
    machine_ = nullptr;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Text(const std::string& name) const { return Narrow(Path(name).wstring()); }

  // Opens the window as the program does, on the emulated machine with two controllers
  // (the second in D3hot), in the advanced mode or the default one.
  void Open(bool advanced) {
    session::BackendOptions options;
    options.flashLog = recordSink_;
    options.rescanDisks = [this] {
      view_->trace.push_back(kRescan);
      return machine_->RescanDisks();
    };
    session::BackendResult made = session::CreateBackend(
        "sim:flash=" + Text("flash0.bin") + ",flash1=" + Text("flash1.bin"), options);
    ASSERT_NE(made.session, nullptr) << made.error;
    driver_ = std::make_unique<SessionDriver>(std::move(made));
    session::BackendSession* session = driver_->session();
    machine_ = session->machine();
    view_ = std::make_unique<TestWindow>(GetModuleHandleW(nullptr), L"ktx740upd_win");
    ASSERT_TRUE(view_->Create());

    FormEnvironment env;
    env.driver = driver_.get();
    env.clock = &session->clock();
    env.programDir = Narrow(dir_.wstring()) + "\\";
    env.fileVersion = FileVersion{1, 0, 0, 1};
    env.programName = "ktx740upd_win";
    env.readIniString = [advanced](const std::string&, const std::string& section,
                                   const std::string& key) {
      return advanced && section == kSettingsSection && key == kSettingsKey ? "1" : "";
    };
    form_ = std::make_unique<TForm1>(*view_, env);
    view_->set_form(form_.get());
    form_->FormCreate();
    view_->Show(SW_SHOWNORMAL);
    Pump();
  }

  void Pump() { view_->ProcessMessages(); }

  HWND Window(Control control) { return view_->ControlWindow(control); }
  std::string TextOf(Control control) { return view_->Text(control); }
  bool Enabled(Control control) { return IsWindowEnabled(Window(control)) != 0; }

  void Click(Control control) {
    SendMessageW(Window(control), BM_CLICK, 0, 0);
    Pump();
  }
  void Type(Control control, const std::string& text) {
    SetWindowTextW(Window(control), Widen(text).c_str());
    Pump();
  }
  // Picks an item of the combo box or the list box, as the mouse does.
  void Pick(Control control, int index) {
    HWND hwnd = Window(control);
    const bool combo = control == Control::comboPCIeDeviceList;
    SendMessageW(hwnd, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageW(GetParent(hwnd), WM_COMMAND,
                 MAKEWPARAM(GetDlgCtrlID(hwnd), combo ? CBN_SELCHANGE : LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(hwnd));
    Pump();
  }
  void PressTab() {
    MSG msg = {};
    msg.hwnd = GetFocus();
    msg.message = WM_KEYDOWN;
    msg.wParam = VK_TAB;
    view_->Dispatch(msg);
    msg.message = WM_KEYUP;
    view_->Dispatch(msg);
    Pump();
  }
  std::string Focus() {
    const std::optional<Control> focus = view_->FocusedControl();
    return focus ? ControlName(*focus) : "";
  }
  std::vector<std::string> Items(Control control) {
    std::vector<std::string> items;
    const bool combo = control == Control::comboPCIeDeviceList;
    for (int i = 0; i < view_->ItemCount(control); ++i) {
      HWND hwnd = Window(control);
      const LRESULT length = SendMessageW(hwnd, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, i, 0);
      std::wstring text(static_cast<size_t>(std::max<LRESULT>(length, 0)) + 1, L'\0');
      SendMessageW(hwnd, combo ? CB_GETLBTEXT : LB_GETTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
      text.resize(static_cast<size_t>(std::max<LRESULT>(length, 0)));
      items.push_back(Narrow(text));
    }
    return items;
  }
  std::string GridRow(int row) {
    std::wstring cells;
    for (int column = 0; column < view_->grid().columns(); ++column)
      cells += (column > 0 ? L" " : L"") + view_->grid().Cell(column, row);
    return Narrow(cells);
  }

  // Makes the client area large enough to show every control, the diagnostics panel
  // included, and paints it.
  void Enlarge() {
    RECT frame = {0, 0, kClientWidth, kClientHeight};
    for (const ControlLayout& layout : kLayout) {
      if (layout.parent != kInWindow) continue;
      frame.right = std::max<LONG>(frame.right, layout.left + layout.width + 8);
      frame.bottom = std::max<LONG>(frame.bottom, layout.top + layout.height + 8);
    }
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(view_->hwnd(), GWL_STYLE)),
                       FALSE, static_cast<DWORD>(GetWindowLongPtrW(view_->hwnd(), GWL_EXSTYLE)));
    SetWindowPos(view_->hwnd(), nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    RedrawWindow(view_->hwnd(), nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Pump();
  }

  // The colours of the grid's client area along the pixel row `at` (`across`) or the
  // pixel column `at`, as the grid painted them.
  std::vector<COLORREF> GridPixels(bool across, int at) {
    HWND grid = Window(Control::GridHex);
    RedrawWindow(grid, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    RECT client;
    GetClientRect(grid, &client);
    HDC dc = GetDC(grid);
    std::vector<COLORREF> pixels;
    const int count = across ? client.right : client.bottom;
    for (int i = 0; i < count; ++i)
      pixels.push_back(across ? GetPixel(dc, i, at) : GetPixel(dc, at, i));
    ReleaseDC(grid, dc);
    return pixels;
  }

  // Every control where the form's table puts it within its parent's client area,
  // shown as the mode shows it; a labelled box's label ends the form's spacing left of
  // the box, centred on its height.
  void CheckGeometry(bool advanced) {
    RECT client;
    GetClientRect(view_->hwnd(), &client);
    EXPECT_EQ(client.right, kClientWidth);
    EXPECT_EQ(client.bottom, kClientHeight);
    for (const ControlLayout& row : kLayout) {
      SCOPED_TRACE(ControlName(row.control));
      HWND hwnd = Window(row.control);
      ASSERT_NE(hwnd, nullptr);
      const RECT place = Place(hwnd);
      EXPECT_EQ(place.left, row.left);
      EXPECT_EQ(place.top, row.top);
      EXPECT_EQ(place.right - place.left, row.width);
      EXPECT_EQ(place.bottom - place.top, row.height);
      const bool advancedOnly =
          std::find(std::begin(kAdvancedModeControls), std::end(kAdvancedModeControls),
                    row.control) != std::end(kAdvancedModeControls);
      const bool shown = (row.state & kInvisible) == 0 && (advanced || !advancedOnly);
      EXPECT_EQ(Shown(hwnd), shown);
      if (row.kind == ControlKind::kLabelledEdit) {
        HWND label = view_->LabelWindow(row.control);
        ASSERT_NE(label, nullptr);
        const RECT at = Place(label);
        EXPECT_EQ(at.right, row.left - kLabelSpacing);
        EXPECT_EQ(at.bottom - at.top, kLabelHeight);
        EXPECT_EQ(at.top, row.top + (row.height - kLabelHeight) / 2);
        EXPECT_EQ(Shown(label), shown);
      }
    }
  }

  fs::path dir_;
  std::vector<uint8_t> flash1_;
  FlashRecordSink recordSink_;       // where the runs' records go; unset: nowhere
  sim::Machine* machine_ = nullptr;  // the session's emulated machine

  // The emulated machine; it has no driver to install.
  std::unique_ptr<SessionDriver> driver_;
  std::unique_ptr<TestWindow> view_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(Win32WindowTest, DefaultModeShowsTheOperatorsControlsWhereTheTableHasThem) {
  Open(false);
  std::wstring caption(256, L'\0');
  caption.resize(static_cast<size_t>(
      GetWindowTextW(view_->hwnd(), &caption[0], static_cast<int>(caption.size()))));
  EXPECT_EQ(Narrow(caption), kCaption);
  EXPECT_EQ(Focus(), "comboPCIeDeviceList");
  CheckGeometry(false);
  EXPECT_FALSE(Shown(view_->LabelWindow(Control::BackupFileEdit)));
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "01.00.02.05");
  EXPECT_TRUE(view_->boxes.empty());
}

TEST_F(Win32WindowTest, AdvancedModeShowsEveryControlAndTabsThroughThoseThatTakeTheFocus) {
  Open(true);
  CheckGeometry(true);
  EXPECT_FALSE(Enabled(Control::UpdateBtn));
  EXPECT_FALSE(IsWindowEnabled(view_->LabelWindow(Control::BackupFileEdit)));
  EXPECT_TRUE(view_->Checked(Control::RadUpdateFlash));
  EXPECT_EQ(Items(Control::comboPCIeDeviceList),
            (std::vector<std::string>{"Bus02, Dev00, Fun00, VID1CE5, DID0740",
                                      "Bus05, Dev00, Fun00, VID1CE5, DID0740"}));
  EXPECT_EQ(view_->ItemIndex(Control::comboPCIeDeviceList), 0);
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "01.00.02.05");
  EXPECT_EQ(TextOf(Control::lbltxtFlashHasOptionROM), "Yes");

  // From the controller box round to it again; disabled controls, the radio buttons
  // that are not checked, the boxes that only show a version and the diagnostics
  // panel outside the client area are passed over.
  ASSERT_EQ(Focus(), "comboPCIeDeviceList");
  for (const char* next :
       {"FwFilenameEdit", "LoadBtn", "StatusEdit", "ExitBtn", "RadUpdateFlash", "btnRefresh",
        "cbVID", "txtVID", "cbClassCode", "txtClassCode", "comboPCIeDeviceList"}) {
    PressTab();
    EXPECT_EQ(Focus(), next);
  }
}

TEST_F(Win32WindowTest, FlashActionsOnTheEmulatedMachine) {
  Open(true);
  const fs::path flash0 = Path("flash0.bin");

  // Another program holds the first controller: Run says so in words that fit the
  // status box, the whole account in its tooltip, and touches nothing.
  {
    FlashLock other(flash0);
    ASSERT_TRUE(other.Take());
    Click(Control::RadEraseFlash);
    const std::vector<uint8_t> before = ReadBytes(flash0);
    Click(Control::UpdateBtn);
    EXPECT_EQ(TextOf(Control::StatusEdit), "Controller in use by another program");
    EXPECT_EQ(view_->Hint(Control::StatusEdit),
              "Controller 02:00.0 is in use by another program; nothing was done");
    EXPECT_GE(TextRoom(Window(Control::StatusEdit)), 2);
    EXPECT_EQ(ReadBytes(flash0), before);
  }
  Click(Control::RadUpdateFlash);

  // Each controller's flash header.
  Pick(Control::comboPCIeDeviceList, 1);
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "03.02.01.00");
  EXPECT_EQ(TextOf(Control::lbltxtFlashHasOptionROM), "No");
  Pick(Control::comboPCIeDeviceList, 0);
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "01.00.02.05");
  EXPECT_EQ(TextOf(Control::lbltxtFlashHasOptionROM), "Yes");

  const std::string image = Text("new.bin");
  const auto load = [&] {
    view_->answers.push_back(image);
    Click(Control::LoadBtn);
    EXPECT_EQ(TextOf(Control::FwFilenameEdit), image);
    EXPECT_EQ(TextOf(Control::BinHeaderVerLableEdit), "02.00.00.07");
    EXPECT_EQ(TextOf(Control::lbltxtBinHasOptionROM), "Yes");
    EXPECT_TRUE(Enabled(Control::UpdateBtn));
  };
  load();

  // The loaded path edited by hand: nothing of the file is shown, Run waits for a load.
  Type(Control::FwFilenameEdit, image + "x");
  EXPECT_EQ(TextOf(Control::BinHeaderVerLableEdit), "");
  EXPECT_EQ(TextOf(Control::lbltxtBinHasOptionROM), "");
  EXPECT_FALSE(Enabled(Control::UpdateBtn));
  Type(Control::FwFilenameEdit, image);
  EXPECT_FALSE(Enabled(Control::UpdateBtn));
  load();

  // Update controller 0, then the reboot notice, while which the controller is free.
  bool freeDuringBox = false;
  view_->onBox = [&] { freeDuringBox = LockIsFree(flash0); };
  view_->boxes.clear();
  Click(Control::UpdateBtn);
  view_->onBox = nullptr;
  EXPECT_EQ(view_->boxes.size(), 1u);
  EXPECT_TRUE(freeDuringBox);
  EXPECT_EQ(TextOf(Control::StatusEdit), "SPI Flash Updated Successfully.");
  EXPECT_EQ(view_->gauge().model().Percent(), 100);
  const std::vector<uint8_t> written = NewImage();
  std::vector<uint8_t> flash = ReadBytes(flash0);
  ASSERT_EQ(flash.size(), kChipSize);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(written.size()), flash.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  // Refresh lists again and reads the new header back from the flash.
  Click(Control::btnRefresh);
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "02.00.00.07");

  // Compare: no box.
  view_->boxes.clear();
  Click(Control::RadCompareFlash);
  EXPECT_TRUE(view_->Checked(Control::RadCompareFlash));
  EXPECT_TRUE(Enabled(Control::UpdateBtn));
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "Compared SPI Flash successfully");
  EXPECT_TRUE(view_->boxes.empty());

  // The loaded file changed on the disk before Run: Run checks it again, says what
  // Load File would say and stays disabled. Choosing the action again loads it anew.
  WriteBytes(Path("new.bin"), {'n', 'o', 't', ' ', 'a', ' ', 'h', 'e', 'a', 'd', 'e', 'r'});
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "The file's format is incorrect");
  EXPECT_EQ(TextOf(Control::BinHeaderVerLableEdit), "");
  EXPECT_FALSE(Enabled(Control::UpdateBtn));
  WriteBytes(Path("new.bin"), NewImage());
  Click(Control::RadUpdateFlash);
  Click(Control::RadCompareFlash);
  EXPECT_EQ(TextOf(Control::BinHeaderVerLableEdit), "02.00.00.07");
  EXPECT_TRUE(Enabled(Control::UpdateBtn));

  // The controller in D3hot: the power status, "Scan all device." and the disk rescan
  // come before the action, in this order (its flash holds another image).
  Pick(Control::comboPCIeDeviceList, 1);
  EXPECT_EQ(machine_->rescans(), 0);
  view_->trace.clear();
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "Comparision is failed");
  EXPECT_EQ(machine_->rescans(), 1);
  EXPECT_EQ(view_->trace, (std::vector<std::string>{"Power Status: B\n", "Scan all device.",
                                                    kRescan, "", "Comparision is failed"}));
  Pick(Control::comboPCIeDeviceList, 0);

  // Back up 8 KB into a file that does not exist yet, named in the Browse dialog.
  Click(Control::RadBackupSpecifiedSize);
  EXPECT_TRUE(view_->Checked(Control::RadBackupSpecifiedSize));
  EXPECT_TRUE(Enabled(Control::txtBackupSize));
  EXPECT_TRUE(Enabled(Control::BackupBtn));
  EXPECT_FALSE(Enabled(Control::UpdateBtn));
  Type(Control::txtBackupSize, "8");
  view_->answers.push_back(Text("backup.bin"));
  Click(Control::BackupBtn);
  EXPECT_EQ(TextOf(Control::BackupFileEdit), Text("backup.bin"));
  EXPECT_TRUE(Enabled(Control::UpdateBtn));
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "Backup SPI flash successfully");
  EXPECT_EQ(ReadBytes(Path("backup.bin")),
            std::vector<uint8_t>(flash.begin(), flash.begin() + 8 * 1024));

  // A size that is not a whole number: the error box when the backup is chosen again.
  Type(Control::txtBackupSize, "abc");
  Click(Control::RadEraseFlash);
  EXPECT_FALSE(Enabled(Control::txtBackupSize));
  view_->boxes.clear();
  Click(Control::RadBackupSpecifiedSize);
  EXPECT_EQ(view_->boxes.size(), 1u);
  EXPECT_TRUE(Enabled(Control::txtBackupSize));

  // Erase Flash, then its reboot notice, while which the controller is free.
  Click(Control::RadEraseFlash);
  EXPECT_TRUE(Enabled(Control::UpdateBtn));
  freeDuringBox = false;
  view_->onBox = [&] { freeDuringBox = LockIsFree(flash0); };
  view_->boxes.clear();
  Click(Control::UpdateBtn);
  view_->onBox = nullptr;
  EXPECT_EQ(view_->boxes.size(), 1u);
  EXPECT_TRUE(freeDuringBox);
  EXPECT_EQ(TextOf(Control::StatusEdit), "SPI Flash Erased successfully");
  // The flash boxes show what the erase left.
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "No Header");
  flash = ReadBytes(flash0);
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(ReadBytes(Path("flash1.bin")), flash1_);

  // Exit ends the window.
  HWND window = view_->hwnd();
  Click(Control::ExitBtn);
  EXPECT_FALSE(IsWindow(window));
}

// Run acts on the controller whose header the window shows, named in full in the box,
// or on none: neither text typed into the box nor a row its open list highlights ever
// sends it to another one.
TEST_F(Win32WindowTest, RunActsOnTheControllerItShowsOrOnNone) {
  Open(true);
  const std::vector<uint8_t> flash0 = ReadBytes(Path("flash0.bin"));
  HWND combo = Window(Control::comboPCIeDeviceList);
  Click(Control::RadEraseFlash);
  ASSERT_EQ(TextOf(Control::HeaderVerLableEdit), "01.00.02.05");

  // The list opened, part of the second's name typed (its row highlighted), Run
  // clicked twice: the first click closes the list, neither acts.
  SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  SetWindowTextW(combo, L"Bus05");
  Pump();
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "No controller selected");
  SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  Pump();
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "No controller selected");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), flash0);
  EXPECT_EQ(ReadBytes(Path("flash1.bin")), flash1_);

  // The list closed with Escape: the box names the first again while the second's row
  // stays selected. Run acts on the first, whose header the boxes show.
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  SetWindowTextW(combo, Widen(Items(Control::comboPCIeDeviceList)[0]).c_str());
  Pump();
  ASSERT_EQ(view_->ItemIndex(Control::comboPCIeDeviceList), 1);
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit), "SPI Flash Erased successfully");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
  EXPECT_EQ(ReadBytes(Path("flash1.bin")), flash1_);
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "No Header");
}

// With the filters off another vendor's AHCI controller is listed: choosing it says
// what it is and reads nothing; Run refuses it as the command line does, and no
// request reaches its BAR5.
TEST_F(Win32WindowTest, AForeignFunctionIsNeverTouched) {
  Open(true);
  Click(Control::cbVID);
  Click(Control::cbClassCode);
  Click(Control::btnRefresh);
  const std::vector<std::string> items = Items(Control::comboPCIeDeviceList);
  const auto found = std::find(items.begin(), items.end(), "Bus00, Dev1F, Fun02, VID8086, DID2922");
  ASSERT_NE(found, items.end());
  machine_->ClearRequests();
  machine_->set_recording(true);
  Pick(Control::comboPCIeDeviceList, static_cast<int>(found - items.begin()));
  EXPECT_EQ(TextOf(Control::StatusEdit),
            "Bus00, Dev1F, Fun02, VID8086, DID2922: not a KTX740 (vendor 8086, class 010601)");
  EXPECT_EQ(TextOf(Control::HeaderVerLableEdit), "");
  Click(Control::RadEraseFlash);
  Click(Control::UpdateBtn);
  EXPECT_EQ(TextOf(Control::StatusEdit),
            "refusing 00:1f.2: not a KTX740 (vendor 8086, class 010601); nothing was touched");
  for (const sim::Request& request : machine_->requests()) {
    EXPECT_TRUE(request.kind == sim::Request::kPortRead || request.kind == sim::Request::kPortWrite)
        << request.ToString();
  }
}

// The window and the command line write the same record for the same run (but for
// the program's name), each on a flash of its own.
TEST_F(Win32WindowTest, TheRecordIsTheCommandLines) {
  std::vector<FlashRecord> records;
  recordSink_ = [&](const FlashRecord& record) { records.push_back(record); };
  Open(false);
  view_->answers.push_back(Text("new.bin"));
  Click(Control::LoadBtn);
  Click(Control::UpdateBtn);
  ASSERT_EQ(TextOf(Control::StatusEdit), "SPI Flash Updated Successfully.");

  session::BackendOptions options;
  options.flashLog = [&](const FlashRecord& record) { records.push_back(record); };
  // A flash file of its own, made with the same contents as the window's first was.
  std::ostringstream out, err;
  const int code = cli::Run({"--backend", "sim:flash=" + Text("cli-flash0.bin"), "update",
                             Text("new.bin"), "--at", "02:00.0", "--program-all", "--force"},
                            out, err, options);
  EXPECT_EQ(code, 0) << err.str();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].program, "ktx740upd_win");
  EXPECT_EQ(records[1].program, "ktx740upd");
  records[1].program = records[0].program;
  EXPECT_EQ(FlashRecordText(records[0]), FlashRecordText(records[1]));
}

// A function's summary as MemoPci shows it.
std::string Summary(const std::vector<std::string>& values) {
  std::string text =
      "Vendor ID\t " + values[0] + "\r\nDevice ID\t " + values[1] + "\r\nClass Code\t " + values[2];
  for (int i = 0; i < 6; ++i)
    text += "\r\nBAR" + std::to_string(i) + "\t\t " + values[3 + static_cast<size_t>(i)];
  return text + "\r\nExpansion ROM\t " + values[9];
}

TEST_F(Win32WindowTest, DiagnosticsPanelListsDumpsAndReadsMemory) {
  Open(true);

  // The empty grid as it paints itself, with the window enlarged to show the panel (the
  // operator's window cuts it off): its column widths along a pixel row through its
  // fifth data row, its row heights down a pixel column through its fourth data
  // column, measured between the painted lines.
  Enlarge();
  std::vector<int> columns = {kGridDefaultColumnWidth, kGridColumn1Width};
  columns.resize(kGridSize, kGridDefaultColumnWidth);
  EXPECT_EQ(CellSizes(GridPixels(true, 93)), columns);
  EXPECT_EQ(CellSizes(GridPixels(false, 100)), std::vector<int>(kGridSize, kGridRowHeight));

  // Every function of the emulated machine; the first is dumped at once.
  Click(Control::BtnReadPci);
  EXPECT_EQ(
      Items(Control::ListBoxPci),
      (std::vector<std::string>{"Bus00, Dev00, Fun00, VID8086", "Bus00, Dev1F, Fun02, VID8086",
                                "Bus02, Dev00, Fun00, VID1CE5", "Bus03, Dev00, Fun00, VID1CE5",
                                "Bus05, Dev00, Fun00, VID1CE5"}));
  EXPECT_EQ(view_->ItemIndex(Control::ListBoxPci), 0);
  EXPECT_EQ(GridRow(0), " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(GridRow(1), "00 86 80 C0 29 06 00 00 00 01 00 00 06 00 00 00 00");
  EXPECT_EQ(TextOf(Control::MemoPci),
            Summary({"8086", "29C0", "060000", "00000000", "00000000", "00000000", "00000000",
                     "00000000", "00000000", "00000000"}));

  // Another function, picked in the list, with its summary.
  Pick(Control::ListBoxPci, 2);
  EXPECT_EQ(GridRow(1), "00 E5 1C 40 07 06 00 10 00 01 01 06 01 00 00 00 00");
  EXPECT_EQ(TextOf(Control::MemoPci),
            Summary({"1CE5", "0740", "010601", "0000C201", "0000C211", "0000C221", "0000C231",
                     "0000C241", "FEBF0000", "00000000"}));

  // The first controller's BAR5 registers: at 0xB4 the command word of the last flash
  // read (Read Data, 03E980FF). A memory read empties the PCI list and the summary.
  Type(Control::EditAddrMem, "FEBF0000");
  Click(Control::BtnReadMem);
  EXPECT_TRUE(Items(Control::ListBoxPci).empty());
  EXPECT_EQ(TextOf(Control::MemoPci), "");
  EXPECT_EQ(GridRow(1), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(GridRow(12), "B0 00 00 00 00 FF 80 E9 03 00 00 00 00 00 00 00 00");

  // An address that does not read empties the address box and leaves the grid alone.
  Type(Control::EditAddrMem, "G1");
  Click(Control::BtnReadMem);
  EXPECT_EQ(TextOf(Control::EditAddrMem), "");
  EXPECT_EQ(GridRow(12), "B0 00 00 00 00 FF 80 E9 03 00 00 00 00 00 00 00 00");
}

// A logoff or shutdown that goes ahead (WM_ENDSESSION, TRUE) ends the process without
// the window's end: the driver is closed as the message comes (main.cc has the window
// close it, as here); one that was called off (FALSE) leaves it open.
TEST_F(Win32WindowTest, AnEndingSessionClosesTheDriver) {
  Open(false);
  view_->set_end_session([this] { driver_->Close(); });
  SendMessageW(view_->hwnd(), WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_TRUE(machine_->IsOpen());
  SendMessageW(view_->hwnd(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_FALSE(machine_->IsOpen());
}

}  // namespace
}  // namespace ktx::win32
