// ktx740upd-gui on the offscreen platform: the real window and widgets, built as the
// program builds them, on the emulated machine, driven as an operator would (mouse
// clicks, keys, the file dialog's name box). The window timers run on virtual time
// and device changes come from a fake udev source, so nothing waits on the clock.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOption>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "ops/run_preparation.h"
#include "session/backend_session.h"
#include "session/controller_lock.h"
#include "session/flash_log.h"
#include "sim/image_builder.h"
#include "sim/machine.h"
#include "sim/trace_testutil.h"
#include "ui/Main/form_layout.h"
#include "ui/Main/form_layout_testutil.h"
#include "ui/Main/form_texts.h"
#include "ui/qt/device_monitor.h"
#include "ui/qt/gauge_widget.h"
#include "ui/qt/gui_app.h"
#include "ui/qt/qt_layout.h"
#include "ui/qt/settings.h"

namespace ktx::qt {
namespace {

// Window timers on virtual time.
class FakeTimers : public Timers {
 public:
  void Start(unsigned id, unsigned period_ms) override {
    timers_[id] = {now + period_ms, period_ms};
  }
  void Stop(unsigned id) override { timers_.erase(id); }
  bool Running(unsigned id) const { return timers_.count(id) != 0; }
  // Lets `ms` pass, firing the timers as they come due.
  void Advance(uint64_t ms) {
    const uint64_t end = now + ms;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due))
          due = it;
      if (due == timers_.end()) break;
      now = due->second.due;
      due->second.due += due->second.period;
      fires.emplace_back(due->first, now);
      Fire(due->first);
    }
    now = end;
  }

  uint64_t now = 0;
  std::vector<std::pair<unsigned, uint64_t>> fires;  // id, virtual ms

 private:
  struct Timer {
    uint64_t due;
    unsigned period;
  };
  std::map<unsigned, Timer> timers_;
};

// udev as the tests play it.
class FakeMonitor : public DeviceMonitor {
 public:
  bool Start(std::function<void()> on_change, std::string*) override {
    onChange = std::move(on_change);
    return true;
  }
  void Emit() { onChange(); }
  std::function<void()> onChange;
};

std::vector<uint8_t> ReadBytes(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const QString& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const QString& path, const std::string& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::ofstream out(path.toStdString(), std::ios::trunc);
  out << text;
}

// The image the tests load: version 01.00.03.00 with an option ROM.
// What CreateBackend gives for a backend that could not be opened.
session::BackendResult Unopened(const std::string& error) {
  session::BackendResult result;
  result.error = error;
  return result;
}

std::vector<uint8_t> NewImage() {
  return sim::ImageBuilder().Version(1, 0, 3, 0).OptionRom(0x800).Build();
}

constexpr char kAdvancedSettings[] = "[KESTREL]\nRDVersion=1\n";

// The pixels an edit box's text leaves free in it (negative: cut off). Qt draws the
// text in the style's contents rectangle, less its margins and 2 pixels each side.
int TextRoom(const QLineEdit& edit) {
  QStyleOptionFrame frame;
  frame.initFrom(&edit);
  frame.rect = edit.rect();
  frame.lineWidth = edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, &edit);
  frame.midLineWidth = 0;
  frame.state |= QStyle::State_Sunken;
  const QRect contents = edit.style()
                             ->subElementRect(QStyle::SE_LineEditContents, &frame, &edit)
                             .marginsRemoved(edit.textMargins());
  constexpr int kLineEditMargin = 2;
  return contents.width() - 2 * kLineEditMargin - edit.fontMetrics().horizontalAdvance(edit.text());
}

// The pixels a control's caption leaves free where the control shows it (negative: cut
// off), computed with the widget's own font and style; `right` is where the control
// stops showing (a later control over it), within the parent.
int CaptionRoom(QWidget& widget, int right) {
  const QFontMetrics metrics = widget.fontMetrics();
  const int visible = std::min(widget.width(), right - widget.x());
  if (auto* label = qobject_cast<QLabel*>(&widget))
    return std::min(visible, label->contentsRect().width()) -
           metrics.horizontalAdvance(label->text());
  if (auto* group = qobject_cast<QGroupBox*>(&widget)) {
    QStyleOptionGroupBox box;
    box.initFrom(group);
    box.text = group->title();
    box.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    const QRect title =
        group->style()->subControlRect(QStyle::CC_GroupBox, &box, QStyle::SC_GroupBoxLabel, group);
    return visible - title.left() - metrics.horizontalAdvance(group->title());
  }
  auto* button = qobject_cast<QAbstractButton*>(&widget);
  if (button == nullptr) return 0;
  QStyleOptionButton option;
  option.initFrom(button);
  option.rect = QRect(0, 0, visible, widget.height());
  option.text = button->text();
  QStyle::SubElement contents = QStyle::SE_PushButtonContents;
  if (qobject_cast<QCheckBox*>(button) != nullptr) contents = QStyle::SE_CheckBoxContents;
  if (qobject_cast<QRadioButton*>(button) != nullptr) contents = QStyle::SE_RadioButtonContents;
  const QRect room = button->style()->subElementRect(contents, &option, button);
  return std::min(room.right() + 1, visible) - room.left() -
         metrics.horizontalAdvance(button->text());
}
constexpr uint32_t kChipSize = 512 * 1024;  // the emulated machine's default

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  // The window on the emulated machine: the first controller's flash in flash0.bin,
  // the second's (in D3hot) in flash1.bin.
  void Open(const std::string& settings, const std::string& extraOptions = "",
            GuiSeams seams = GuiSeams()) {
    if (!settings.empty()) WriteText(settingsPath(), settings);
    GuiOptions options;
    options.simulate = true;
    options.simulateOptions = "flash=" + Path("flash0.bin").toStdString() +
                              ",flash1=" + Path("flash1.bin").toStdString() + extraOptions;
    seams.timers = &timers;
    seams.monitor = &monitor;
    seams.settingsPath = settingsPath().toStdString();
    seams.dialogDir = Path("").toStdString();
    app = std::make_unique<GuiApp>();
    std::string error;
    QVERIFY2(app->Create(options, seams, &error), error.c_str());
    app->view().set_modal_hook([this](QDialog& dialog) { Answer(dialog); });
    app->Start();
    QVERIFY(QTest::qWaitForWindowExposed(&app->view()));
    app->view().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&app->view()));
  }

  QString Path(const QString& name) const { return dir->path() + QLatin1Char('/') + name; }
  QString settingsPath() const { return Path("config/ktx740upd/ktx740upd.ini"); }

  // Each box is noted ("caption|text", "|critical" for the error box) and closed with
  // its OK button; each file dialog gets the next answer typed into its name box, or
  // is cancelled.
  void Answer(QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes.push_back(box->windowTitle().toStdString() + "|" + box->text().toStdString() +
                      (box->icon() == QMessageBox::Critical ? "|critical" : ""));
      if (onBox) onBox();
      QMetaObject::invokeMethod(
          box, [box] { QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton); },
          Qt::QueuedConnection);
      return;
    }
    auto* files = qobject_cast<QFileDialog*>(&dialog);
    QVERIFY(files != nullptr);
    dialogs.push_back(files->objectName().toStdString() + " " +
                      files->nameFilters().join(QLatin1Char(';')).toStdString() + " in " +
                      files->directory().absolutePath().toStdString());
    std::optional<QString> answer;
    if (!dialogAnswers.empty()) {
      answer = dialogAnswers.front();
      dialogAnswers.pop_front();
    }
    QMetaObject::invokeMethod(
        files,
        [files, answer] {
          if (!answer) {
            files->reject();
            return;
          }
          auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
          name->setText(*answer);
          QTest::keyClick(name, Qt::Key_Return);
        },
        Qt::QueuedConnection);
  }

  QWidget* W(Control control) { return app->view().widget(control); }
  std::string TextOf(Control control) { return app->view().Text(control); }
  void Click(Control control) { QTest::mouseClick(W(control), Qt::LeftButton); }
  void Pick(int index) {
    // From the keyboard, as an operator walks the list: each step is a selection.
    auto* combo = static_cast<QComboBox*>(W(Control::comboPCIeDeviceList));
    combo->setFocus();
    while (combo->currentIndex() != index)
      QTest::keyClick(combo, combo->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
  }
  void Type(Control control, const QString& text) {
    auto* edit = static_cast<QLineEdit*>(W(control));
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  void LoadFile(const QString& path) {
    dialogAnswers.push_back(path);
    Click(Control::LoadBtn);
  }

  std::unique_ptr<QTemporaryDir> dir;
  FakeTimers timers;
  FakeMonitor monitor;
  std::unique_ptr<GuiApp> app;
  std::vector<std::string> boxes;
  std::vector<std::string> dialogs;
  std::deque<std::optional<QString>> dialogAnswers;  // nullopt: cancel
  std::function<void()> onBox;

 private slots:
  void initTestCase() { SetUpApplication(*qApp); }
  void init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    timers = FakeTimers();
    boxes.clear();
    dialogs.clear();
    dialogAnswers.clear();
    onBox = nullptr;
    main_unit::Reset();
  }
  void cleanup() {
    app.reset();
    dir.reset();
  }

  void startUp_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("advanced");
    QTest::newRow("no settings file") << QString() << false;
    QTest::newRow("RDVersion=0") << QStringLiteral("[KESTREL]\nRDVersion=0\n") << false;
    QTest::newRow("RDVersion=1") << QString::fromLatin1(kAdvancedSettings) << true;
    QTest::newRow("any case, quoted")
        << QStringLiteral("[kestrel]\nrdversion = \"0x10\"\n") << true;
  }
  void startUp() {
    QFETCH(QString, settings);
    QFETCH(bool, advanced);
    Open(settings.toStdString());
    QtView& view = app->view();
    QCOMPARE(view.windowTitle(), QStringLiteral("KTX740 Header Update Tool v1.0.0.1"));
    QCOMPARE(main_unit::SettingsPath, settingsPath().toStdString());
    for (const ControlLayout& layout : kLayout) {
      const bool isAdvanced =
          std::find(std::begin(kAdvancedModeControls), std::end(kAdvancedModeControls),
                    layout.control) != std::end(kAdvancedModeControls);
      const bool shown = (layout.state & kInvisible) == 0 && (advanced || !isAdvanced);
      QVERIFY2(W(layout.control)->isVisible() == shown, ControlName(layout.control));
      if (QLabel* label = view.label(layout.control))
        QVERIFY2(label->isVisible() == shown, ControlName(layout.control));
    }
    auto* combo = static_cast<QComboBox*>(W(Control::comboPCIeDeviceList));
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0).left(14), QStringLiteral("Bus02, Dev00, "));
    QCOMPARE(combo->itemText(1).left(14), QStringLiteral("Bus05, Dev00, "));
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("01.00.02.05"));
    QCOMPARE(TextOf(Control::lbltxtFlashHasOptionROM), std::string("Yes"));
    QVERIFY(!W(Control::UpdateBtn)->isEnabled());
    QVERIFY(W(Control::LoadBtn)->hasFocus() || app->view().FocusedControl().has_value());
    QVERIFY(boxes.empty());
  }

  // Every control at its place and size within its parent, the labels of the
  // labelled boxes left of them, and the window's client area, in both modes.
  void geometry_data() {
    QTest::addColumn<bool>("advanced");
    QTest::newRow("default") << false;
    QTest::newRow("advanced") << true;
  }
  void geometry() {
    QFETCH(bool, advanced);
    Open(advanced ? kAdvancedSettings : "");
    QtView& view = app->view();
    QCOMPARE(view.size(), QSize(kClientWidth, kClientHeight));
    QCOMPARE(view.minimumSize(), view.maximumSize());
    for (const ControlLayout& layout : kLayout) {
      const char* name = ControlName(layout.control);
      QWidget* widget = W(layout.control);
      QWidget* parent = layout.parent == kInWindow ? &view : W(layout.parent);
      QVERIFY2(widget->parentWidget() == parent, name);
      QCOMPARE(widget->geometry(), QRect(layout.left, layout.top, layout.width, layout.height));
      QLabel* label = view.label(layout.control);
      QVERIFY2((label != nullptr) == (layout.kind == ControlKind::kLabelledEdit), name);
      if (label == nullptr) continue;
      QCOMPARE(label->parentWidget(), parent);
      QCOMPARE(label->text().toStdString(), std::string(layout.caption));
      QCOMPARE(label->geometry().right() + 1 + kLabelSpacing, layout.left);
      QCOMPARE(label->geometry().top(), layout.top + (layout.height - kLabelHeight) / 2);
      QCOMPARE(label->height(), kLabelHeight);
      // The text fits: the label covers no other control shown beside it.
      for (const ControlLayout& other : kLayout) {
        if (other.parent != layout.parent || other.control == layout.control ||
            !W(other.control)->isVisible() || other.kind == ControlKind::kGroupBox)
          continue;
        QVERIFY2(!label->geometry().intersects(W(other.control)->geometry()) || !label->isVisible(),
                 (std::string(name) + " label over " + ControlName(other.control)).c_str());
      }
      QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()), name);
    }
    // The operator's controls inside the client area; the diagnostics panel outside.
    for (const ControlLayout& layout : kLayout) {
      if (layout.parent != kInWindow) continue;
      const bool diagnostics = layout.top >= kClientHeight;
      const QRect client(0, 0, kClientWidth, kClientHeight);
      QVERIFY2(client.contains(W(layout.control)->geometry()) != diagnostics,
               ControlName(layout.control));
    }
    // The gauge's grid: column widths and row height.
    QTableWidget* grid = view.grid();
    QCOMPARE(grid->columnWidth(0), kGridDefaultColumnWidth);
    QCOMPARE(grid->columnWidth(1), kGridColumn1Width);
    QCOMPARE(grid->columnWidth(16), kGridDefaultColumnWidth);
    QCOMPARE(grid->rowHeight(5), kGridRowHeight);
  }

  // The keyboard: the first focus is the first control of the tab order that the
  // operator sees; Tab walks the operator's controls in the form's order, into the
  // group box and out, and never stops at what is hidden (the advanced controls of the
  // default mode, the diagnostics panel outside the client area), disabled (Run,
  // Browse, the backup boxes), a radio button that is not checked, or a box that only
  // shows a version.
  void tabOrder_data() {
    QTest::addColumn<bool>("advanced");
    QTest::addColumn<QStringList>("expected");
    const QStringList head = {"comboPCIeDeviceList", "FwFilenameEdit", "LoadBtn",
                              "StatusEdit",          "ExitBtn",        "RadUpdateFlash",
                              "btnRefresh"};
    QTest::newRow("default") << false << head;
    QTest::newRow("advanced") << true
                              << head +
                                     QStringList{"cbVID", "txtVID", "cbClassCode", "txtClassCode"};
  }
  void tabOrder() {
    QFETCH(bool, advanced);
    QFETCH(QStringList, expected);
    Open(advanced ? kAdvancedSettings : "");
    QStringList walked;
    for (int i = 0; i <= expected.size(); ++i) {
      QWidget* focus = QApplication::focusWidget();
      QVERIFY(focus != nullptr);
      const std::optional<Control> control = app->view().FocusedControl();
      walked << (control ? ControlName(*control) : "-");
      QVERIFY2(focus->isVisible() && focus->isEnabled(), qPrintable(walked.last()));
      const QRect shown = QRect(focus->mapTo(&app->view(), QPoint()), focus->size());
      QVERIFY2(app->view().rect().contains(shown), qPrintable(walked.last()));
      if (i < expected.size()) QTest::keyClick(focus, Qt::Key_Tab);
    }
    // Round and back to the start; the first focus was the controller box.
    QCOMPARE(walked, expected + QStringList{expected.first()});
    QStringList back;
    for (int i = 0; i < expected.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
      back.prepend(ControlName(*app->view().FocusedControl()));
    }
    QCOMPARE(back, expected);
  }

  // A click into a box that only shows a value leaves the focus where it was.
  void versionBoxesTakeNoFocus() {
    Open(kAdvancedSettings);
    W(Control::LoadBtn)->setFocus();
    for (Control box : {Control::BinHeaderVerLableEdit, Control::lbltxtBinHasOptionROM,
                        Control::HeaderVerLableEdit, Control::lbltxtFlashHasOptionROM}) {
      Click(box);
      QCOMPARE(app->view().FocusedControl(), std::optional<Control>(Control::LoadBtn));
    }
  }

  // Enter presses the focused button, as Space does; on other controls it presses none.
  void enterPressesTheFocusedButton() {
    Open(kAdvancedSettings);
    dialogAnswers.push_back(std::nullopt);
    W(Control::LoadBtn)->setFocus();
    QTest::keyClick(W(Control::LoadBtn), Qt::Key_Return);
    QCOMPARE(dialogs.size(), static_cast<size_t>(1));
    dialogAnswers.push_back(std::nullopt);
    QTest::keyClick(W(Control::LoadBtn), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(dialogs.size(), static_cast<size_t>(2));

    // Erase from the keyboard: Space on the radio button, then Enter on Run.
    W(Control::RadEraseFlash)->setFocus();
    QTest::keyClick(W(Control::RadEraseFlash), Qt::Key_Space);
    QVERIFY(static_cast<QRadioButton*>(W(Control::RadEraseFlash))->isChecked());
    W(Control::UpdateBtn)->setFocus();
    QTest::keyClick(W(Control::UpdateBtn), Qt::Key_Return);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextErased));
    QCOMPARE(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
    QCOMPARE(boxes,
             std::vector<std::string>{std::string("ktx740upd-gui|") + kActionTextErasedNotice});
  }

  // Picking each controller shows its flash header; a listing goes back to the first.
  void eachControllersFlashHeader() {
    Open(kAdvancedSettings);
    Pick(1);
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("No Header"));
    QCOMPARE(TextOf(Control::lbltxtFlashHasOptionROM), std::string("No"));
    Pick(0);
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("01.00.02.05"));
    QCOMPARE(TextOf(Control::lbltxtFlashHasOptionROM), std::string("Yes"));
    // Refresh keeps the controller chosen.
    Pick(1);
    Click(Control::btnRefresh);
    QCOMPARE(static_cast<QComboBox*>(W(Control::comboPCIeDeviceList))->currentIndex(), 1);
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("No Header"));
  }

  // Text typed into the controller box names a controller only when it is that one's
  // label in full: any other text acts on none, whichever controller was picked before,
  // and neither flash nor the backup file is touched.
  void typedControllerText_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("erase");   // else a backup of 4 KB
    QTest::addColumn<int>("actedOn");  // the controller's index, -1 none
    const QString second = QStringLiteral("Bus05, Dev00, Fun00, VID1CE5, DID0740");
    QTest::newRow("part of a label, backup") << QStringLiteral("Bus05") << false << -1;
    QTest::newRow("no label, erase") << QStringLiteral("Bus05 garbage") << true << -1;
    QTest::newRow("emptied, erase") << QString() << true << -1;
    QTest::newRow("a label and more, erase") << second + QLatin1Char(' ') << true << -1;
    QTest::newRow("the second's label in lower case, erase") << second.toLower() << true << -1;
    QTest::newRow("the second's label, erase") << second << true << 1;
    QTest::newRow("the second's label, backup") << second << false << 1;
  }
  void typedControllerText() {
    QFETCH(QString, typed);
    QFETCH(bool, erase);
    QFETCH(int, actedOn);
    Open(kAdvancedSettings);
    const std::vector<uint8_t> flash[2] = {ReadBytes(Path("flash0.bin")),
                                           ReadBytes(Path("flash1.bin"))};
    if (erase) {
      Click(Control::RadEraseFlash);
    } else {
      Click(Control::RadBackupSpecifiedSize);
      Type(Control::txtBackupSize, QStringLiteral("4"));
      dialogAnswers.push_back(Path("backup.bin"));
      Click(Control::BackupBtn);
    }
    QVERIFY(W(Control::UpdateBtn)->isEnabled());
    QLineEdit* edit = static_cast<QComboBox*>(W(Control::comboPCIeDeviceList))->lineEdit();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, typed);
    Click(Control::UpdateBtn);

    const std::vector<uint8_t> after[2] = {ReadBytes(Path("flash0.bin")),
                                           ReadBytes(Path("flash1.bin"))};
    if (actedOn < 0) {
      QCOMPARE(TextOf(Control::StatusEdit), std::string(kNoControllerSelected));
      QVERIFY(boxes.empty());
      QVERIFY(!QFileInfo::exists(Path("backup.bin")));
      QCOMPARE(after[0], flash[0]);
      QCOMPARE(after[1], flash[1]);
      return;
    }
    const int other = 1 - actedOn;
    QCOMPARE(after[other], flash[other]);
    if (erase) {
      QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextErased));
      QCOMPARE(after[actedOn], std::vector<uint8_t>(kChipSize, 0xFF));
    } else {
      QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextBackedUp));
      QCOMPARE(ReadBytes(Path("backup.bin")),
               std::vector<uint8_t>(flash[actedOn].begin(), flash[actedOn].begin() + 4 * 1024));
    }
  }

  // Load File through Qt's dialog, Run, the reboot box, and the flash file afterwards.
  // While the action runs every control that could start another is disabled, and
  // closing the window waits for the action's end.
  void loadAndUpdate() {
    Open("");
    const std::vector<uint8_t> image = NewImage();
    WriteBytes(Path("new.bin"), image);

    dialogAnswers.push_back(std::nullopt);
    Click(Control::LoadBtn);  // cancelled: nothing changes
    QCOMPARE(TextOf(Control::FwFilenameEdit), std::string());
    LoadFile(Path("new"));  // the default extension is added
    QCOMPARE(dialogs,
             (std::vector<std::string>{
                 "HeaderBinDialog BIN File (*.bin);All File (*) in " + dir->path().toStdString(),
                 "HeaderBinDialog BIN File (*.bin);All File (*) in " + dir->path().toStdString()}));
    QCOMPARE(TextOf(Control::FwFilenameEdit), Path("new.bin").toStdString());
    QCOMPARE(TextOf(Control::BinHeaderVerLableEdit), std::string("01.00.03.00"));
    QVERIFY(W(Control::UpdateBtn)->isEnabled());

    struct During {
      bool run = true, load = true, combo = true, refresh = true, exit = true;
      bool closed = true;
    } during;
    bool looked = false;
    QTimer::singleShot(0, &app->view(), [&] {
      // Runs while the action lets the window handle its events.
      looked = true;
      during.run = W(Control::UpdateBtn)->isEnabled();
      during.load = W(Control::LoadBtn)->isEnabled();
      during.combo = W(Control::comboPCIeDeviceList)->isEnabled();
      during.refresh = W(Control::btnRefresh)->isEnabled();
      during.exit = W(Control::ExitBtn)->isEnabled();
      during.closed = app->view().close();
    });
    Click(Control::UpdateBtn);
    QVERIFY(looked);
    QVERIFY(!during.run && !during.load && !during.combo && !during.refresh);
    QVERIFY(during.exit);     // Exit stays: it takes effect once the action has ended
    QVERIFY(!during.closed);  // the close was held back
    QCOMPARE(boxes,
             std::vector<std::string>{std::string("ktx740upd-gui|") + kActionTextUpdatedNotice});
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextUpdated));
    std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
    QCOMPARE(flash.size(), static_cast<size_t>(kChipSize));
    QVERIFY(std::equal(image.begin(), image.end(), flash.begin()));
    QVERIFY(std::all_of(flash.begin() + static_cast<long>(image.size()), flash.end(),
                        [](uint8_t byte) { return byte == 0xFF; }));
    QCOMPARE(app->view().gauge()->model().Percent(), 100);
    // The focus is back on Run, where it was when the action began.
    QCOMPARE(app->view().FocusedControl(), std::optional<Control>(Control::UpdateBtn));
    // The close asked for during the action now takes effect.
    QTRY_VERIFY(!app->view().isVisible());
  }

  // Compare, erase and a backup of a given size, each from its radio button.
  void compareEraseBackup() {
    Open(kAdvancedSettings);
    const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
    WriteBytes(Path("same.bin"), std::vector<uint8_t>(before.begin(), before.begin() + 0x2000));
    LoadFile(Path("same.bin"));
    Click(Control::RadCompareFlash);
    QVERIFY(W(Control::UpdateBtn)->isEnabled());
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextCompared));
    QVERIFY(boxes.empty());

    Click(Control::RadBackupSpecifiedSize);
    QVERIFY(!W(Control::UpdateBtn)->isEnabled());
    Type(Control::txtBackupSize, QStringLiteral("8"));
    dialogAnswers.push_back(Path("saved"));  // a new file; the extension is added
    Click(Control::BackupBtn);
    QCOMPARE(TextOf(Control::BackupFileEdit), Path("saved.bin").toStdString());
    QVERIFY(W(Control::UpdateBtn)->isEnabled());
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextBackedUp));
    QCOMPARE(ReadBytes(Path("saved.bin")),
             std::vector<uint8_t>(before.begin(), before.begin() + 8 * 1024));

    Click(Control::RadEraseFlash);
    QVERIFY(W(Control::UpdateBtn)->isEnabled());
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextErased));
    QCOMPARE(boxes,
             std::vector<std::string>{std::string("ktx740upd-gui|") + kActionTextErasedNotice});
    QCOMPARE(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
    // The flash boxes show what the erase left, not what was there before.
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("No Header"));
    QCOMPARE(TextOf(Control::lbltxtFlashHasOptionROM), std::string("No"));
  }

  // With the filters off another vendor's AHCI controller is listed; its BAR5 holds
  // registers of its own. Choosing it says what it is instead of reading a header, and
  // Run refuses it as the command line does: the emulated machine's trace shows that
  // no request ever reached its BAR5, while the first controller's header was read.
  void aForeignFunctionIsNeverTouched() {
    const std::string trace = Path("trace.txt").toStdString();
    Open(kAdvancedSettings, ",trace=" + trace);
    Click(Control::cbVID);
    Click(Control::cbClassCode);
    Click(Control::btnRefresh);
    auto* combo = static_cast<QComboBox*>(W(Control::comboPCIeDeviceList));
    const int foreign = combo->findText(QStringLiteral("Bus00, Dev1F, Fun02, VID8086, DID2922"));
    QVERIFY(foreign >= 0);
    Pick(foreign);
    QCOMPARE(TextOf(Control::StatusEdit),
             std::string("Bus00, Dev1F, Fun02, VID8086, DID2922: not a KTX740 (vendor 8086, "
                         "class 010601)"));
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string());
    Click(Control::RadEraseFlash);
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit),
             std::string("refusing 00:1f.2: not a KTX740 (vendor 8086, class 010601); nothing "
                         "was touched"));
    QVERIFY(boxes.empty());
    app.reset();  // the trace is complete

    std::vector<sim::TraceEntry> entries;
    std::string bad;
    QVERIFY2(sim::ReadTrace(trace, &entries, &bad), bad.c_str());
    constexpr uint32_t kForeignBar5 = 0xFEBFB000;
    constexpr uint32_t kFirstBar5 = 0xFEBF0000;
    QCOMPARE(sim::AccessesIn(entries, kForeignBar5, sim::kBar5WindowSize).size(),
             static_cast<size_t>(0));
    QVERIFY(!sim::AccessesIn(entries, kFirstBar5, sim::kBar5WindowSize).empty());
  }

  // A controller with no SPI flash behind its BAR5 is said to be one, never shown as
  // an empty flash; one whose last update did not finish says so when it is chosen.
  void whatAFlashIsNotIsSaid() {
    WriteText(Path("flash1.bin.unfinished"),
              "action=update\ncontroller=05:00.0\nversion=01.00.03.00\nsha256=ab\n");
    Open(kAdvancedSettings, ",nospi,ctl=0");
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("No SPI flash"));
    QCOMPARE(TextOf(Control::StatusEdit), std::string("02:00.0: no SPI flash answers at BAR5"));
    Pick(1);
    QCOMPARE(TextOf(Control::StatusEdit),
             std::string("the last update of this controller did not finish: update it again "
                         "before rebooting"));
    // An update that ends well lets the note go.
    WriteBytes(Path("new.bin"), NewImage());
    LoadFile(Path("new.bin"));
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextUpdated));
    QVERIFY(!QFileInfo::exists(Path("flash1.bin.unfinished")));
    Pick(0);
    Pick(1);
    QCOMPARE(TextOf(Control::StatusEdit), std::string());
  }

  // A backup never replaces a flash file of the emulated machine, the other
  // controller's included, whatever name the file is given.
  void aBackupNeverReplacesAFlashFile() {
    Open(kAdvancedSettings);
    const std::vector<uint8_t> flash1 = ReadBytes(Path("flash1.bin"));
    Click(Control::RadBackupSpecifiedSize);
    Type(Control::txtBackupSize, QStringLiteral("4"));
    const QString target = Path("sub/../flash1.bin");
    QDir().mkpath(Path("sub"));
    dialogAnswers.push_back(target);
    Click(Control::BackupBtn);
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit),
             "'" + TextOf(Control::BackupFileEdit) +
                 "' is a flash file of the emulated machine; the backup would replace it");
    QCOMPARE(ReadBytes(Path("flash1.bin")), flash1);
    // The next run on that controller finds its flash as it was.
    Pick(1);
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string("No Header"));
  }

  // The window and the command line write the same record for the same run (but for
  // the program's name), each on a flash of its own.
  void theRecordIsTheCommandLines() {
    std::vector<FlashRecord> records;
    GuiSeams seams;
    seams.backend.flashLog = [&](const FlashRecord& record) { records.push_back(record); };
    Open(kAdvancedSettings, "", seams);
    const std::vector<uint8_t> image = NewImage();
    WriteBytes(Path("new.bin"), image);
    LoadFile(Path("new.bin"));
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextUpdated));
    app.reset();

    session::BackendOptions options;
    options.flashLog = [&](const FlashRecord& record) { records.push_back(record); };
    // A flash file of its own, made with the same contents as the window's first was.
    std::ostringstream out, err;
    const int code =
        cli::Run({"--backend", "sim:flash=" + Path("cli-flash0.bin").toStdString(), "update",
                  Path("new.bin").toStdString(), "--at", "02:00.0", "--program-all", "--force"},
                 out, err, options);
    QCOMPARE(code, 0);
    QCOMPARE(records.size(), static_cast<size_t>(2));
    QCOMPARE(records[0].program, std::string(kAppTitle));
    QCOMPARE(records[1].program, std::string("ktx740upd"));
    records[1].program = records[0].program;
    QCOMPARE(FlashRecordText(records[0]), FlashRecordText(records[1]));
  }

  // The controller in D3hot: the power status, "Scan all device." and the emulated
  // rescan before the action.
  void compareOnAControllerInD3hot() {
    Open(kAdvancedSettings);
    std::vector<uint8_t> flash1 = ReadBytes(Path("flash1.bin"));
    WriteBytes(Path("erased.bin"), std::vector<uint8_t>(flash1.begin(), flash1.begin() + 0x100));
    // A bare option ROM passes the Load File checks; the erased flash differs from it.
    WriteBytes(Path("rom.bin"), sim::ImageBuilder::BareOptionRom(0x200));
    Pick(1);
    LoadFile(Path("rom.bin"));
    Click(Control::RadCompareFlash);
    std::vector<std::string> statuses;
    connect(static_cast<QLineEdit*>(W(Control::StatusEdit)), &QLineEdit::textChanged, this,
            [&](const QString& text) { statuses.push_back(text.toStdString()); });
    int rescansAtScan = -1;
    connect(static_cast<QLineEdit*>(W(Control::StatusEdit)), &QLineEdit::textChanged, this,
            [&](const QString& text) {
              if (text == QLatin1String(kScanAllDevice))
                rescansAtScan = app->session()->machine()->rescans();
            });
    Click(Control::UpdateBtn);
    QVERIFY(statuses.size() >= 2);
    QCOMPARE(statuses[0], std::string("Power Status: B\n"));
    QCOMPARE(statuses[1], std::string(kScanAllDevice));
    QCOMPARE(rescansAtScan, 0);
    QCOMPARE(app->session()->machine()->rescans(), 1);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextCompareFailed));
  }

  // A backup size that is not a number: the error box, and Run stays disabled.
  void numberErrorBox() {
    Open(kAdvancedSettings);
    Click(Control::RadBackupSpecifiedSize);
    Type(Control::txtBackupSize, QStringLiteral("12x"));
    dialogAnswers.push_back(Path("backup.bin"));
    Click(Control::BackupBtn);
    QCOMPARE(boxes,
             std::vector<std::string>{"ktx740upd-gui|'12x' is not a valid integer value|critical"});
    QVERIFY(!W(Control::UpdateBtn)->isEnabled());
  }

  // Each udev event restarts the 1000 ms debounce: three events 300 ms apart give one
  // listing, 1000 ms after the last; an event during an action gives none.
  void deviceChangesAreDebounced() {
    Open("");
    app->session()->machine()->RemoveFunction(PackLocation(5, 0, 0));
    auto* combo = static_cast<QComboBox*>(W(Control::comboPCIeDeviceList));
    for (int i = 0; i < 3; ++i) {
      if (i > 0) timers.Advance(300);
      monitor.Emit();
    }
    QVERIFY(timers.Running(RefreshTimerId));
    timers.Advance(999);
    QCOMPARE(combo->count(), 2);  // not listed yet
    timers.Advance(1);
    QCOMPARE(timers.fires, (std::vector<std::pair<unsigned, uint64_t>>{{RefreshTimerId, 1600}}));
    QCOMPARE(combo->count(), 1);
    QVERIFY(!timers.Running(RefreshTimerId));

    // During an update the event is dropped: no timer, no listing afterwards.
    WriteBytes(Path("new.bin"), NewImage());
    LoadFile(Path("new.bin"));
    bool runningDuring = true;
    QTimer::singleShot(0, &app->view(), [&] {
      // Runs while the action lets the window handle its events.
      monitor.Emit();
      runningDuring = timers.Running(RefreshTimerId);
    });
    Click(Control::UpdateBtn);
    QCOMPARE(boxes.size(), static_cast<size_t>(1));
    QVERIFY(!runningDuring);
    timers.Advance(5000);
    QCOMPARE(timers.fires.size(), static_cast<size_t>(1));
  }

  // A second program on the same controller (here: a lock on the emulated flash file,
  // as the command line takes it) is refused: its flash is neither read nor acted on.
  void aControllerInUseIsLeftAlone() {
    Open(kAdvancedSettings);
    const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
    LockAttempt other = LockController({Path("flash0.bin").toStdString(), false, false});
    QVERIFY(other.status == LockStatus::kHeld);

    Click(Control::RadEraseFlash);
    Click(Control::UpdateBtn);
    // The status box says it in words that fit it; its tooltip has the whole account.
    // The holder is this process, whose name the system cuts to 15 characters.
    const std::string holder = "process " + std::to_string(getpid()) + " (ktx740upd_gui_t)";
    auto* status = static_cast<QLineEdit*>(W(Control::StatusEdit));
    QCOMPARE(TextOf(Control::StatusEdit), "Controller in use by " + holder);
    QCOMPARE(status->toolTip().toStdString(),
             "Controller 02:00.0 is in use by " + holder + "; nothing was done");
    QVERIFY2(TextRoom(*status) >= kCaptionRoom, qPrintable(QString::number(TextRoom(*status))));
    QVERIFY(boxes.empty());
    QCOMPARE(ReadBytes(Path("flash0.bin")), before);
    QVERIFY(W(Control::UpdateBtn)->isEnabled());

    Pick(1);
    Pick(0);  // its header is not read either
    QCOMPARE(TextOf(Control::HeaderVerLableEdit), std::string());
    QCOMPARE(TextOf(Control::StatusEdit), "Controller in use by " + holder);

    other = LockAttempt();  // the other program is done
    Click(Control::UpdateBtn);
    QCOMPARE(TextOf(Control::StatusEdit), std::string(kActionTextErased));
    QCOMPARE(status->toolTip().toStdString(), std::string(kActionTextErased));
    QCOMPARE(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
  }

  // A signal that would end the program ends the action at its next point where the
  // flash is not being written, as it ends the command line's: before the erase nothing
  // is written, during the programming the write goes on to its last word. The status
  // box says where the flash was left, the window closes, and the program's status
  // says which signal.
  void signalsWaitForTheWrite_data() {
    QTest::addColumn<QString>("raisedAt");  // the status text at which SIGTERM comes
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("written");
    QTest::newRow("before the erase")
        << QStringLiteral("Power Status: 8\n") << QStringLiteral("interrupted by SIGTERM") << false;
    QTest::newRow("while programming")
        << QString::fromLatin1(kActionTextProgramming)
        << QStringLiteral(
               "interrupted by SIGTERM. The flash is programmed but not verified: run compare.")
        << true;
  }
  void signalsWaitForTheWrite() {
    QFETCH(QString, raisedAt);
    QFETCH(QString, status);
    QFETCH(bool, written);
    Open("");
    const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
    const std::vector<uint8_t> image = NewImage();
    WriteBytes(Path("new.bin"), image);
    LoadFile(Path("new.bin"));
    bool raised = false;
    connect(static_cast<QLineEdit*>(W(Control::StatusEdit)), &QLineEdit::textChanged, this,
            [&](const QString& text) {
              if (!raised && text == raisedAt) raised = ::raise(SIGTERM) == 0;
            });
    Click(Control::UpdateBtn);
    QVERIFY(raised);
    QCOMPARE(QString::fromStdString(TextOf(Control::StatusEdit)), status);
    QVERIFY(boxes.empty());
    const std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
    if (written) {
      QVERIFY(std::equal(image.begin(), image.end(), flash.begin()));
    } else {
      QCOMPARE(flash, before);
    }
    QTRY_VERIFY(!app->view().isVisible());
    QCOMPARE(app->ExitCode(0), 128 + SIGTERM);
  }

  // Every caption fits where its control shows it, with kCaptionRoom pixels to spare,
  // in the font the window really uses (also under QT_SCALE_FACTOR=2, the test
  // qt_window_scaled): the labels, buttons, check boxes, radio buttons (up to a later
  // control laid over them) and group boxes, and each labelled box's label between its
  // box and the control left of it on its line.
  void captionsFit() {
    Open(kAdvancedSettings);
    QtView& view = app->view();
    const QFontInfo used(view.font());
    QCOMPARE(used.family(), QString::fromLatin1(kFontFamily));
    QCOMPARE(used.pixelSize(), kFontPixelSize);
    QStringList tight;
    const auto note = [&tight](const char* what, int room) {
      if (room < kCaptionRoom) tight << QStringLiteral("%1 (%2)").arg(what).arg(room);
    };
    for (const ControlLayout& layout : kLayout) {
      QWidget* widget = W(layout.control);
      if (!widget->isVisibleTo(&view)) continue;  // RadBackupHeader, RadBackupOptionROM
      QCOMPARE(widget->font(), view.font());
      // Where a control laid over it (a later one, as the window creates them) begins.
      int right = widget->x() + widget->width();
      for (QWidget* other :
           widget->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QRect overlap = other->geometry().intersected(widget->geometry());
        if (other == widget || !other->isVisibleTo(&view) || overlap.isEmpty() ||
            other->x() <= widget->x())
          continue;
        right = std::min(right, other->x());
      }
      switch (layout.kind) {
        case ControlKind::kLabel:
        case ControlKind::kButton:
        case ControlKind::kCheckBox:
        case ControlKind::kRadioButton:
        case ControlKind::kGroupBox:
          note(ControlName(layout.control), CaptionRoom(*widget, right));
          break;
        default:
          break;
      }
      QLabel* label = view.label(layout.control);
      if (label == nullptr) continue;
      QCOMPARE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
      // Room left of the label: to the nearest control on its line, or the edge.
      int left = 0;
      for (QWidget* other :
           label->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QRect line(0, label->y(), label->x(), label->height());
        if (other != label && other->isVisibleTo(&view) && other->geometry().intersects(line) &&
            qobject_cast<QGroupBox*>(other) == nullptr)
          left = std::max(left, other->x() + other->width());
      }
      note((std::string(ControlName(layout.control)) + ".label").c_str(), label->x() - left);
    }
    QCOMPARE(tight, QStringList());
    // The texts the boxes show at start.
    for (Control box : {Control::HeaderVerLableEdit, Control::lbltxtFlashHasOptionROM,
                        Control::txtVID, Control::txtClassCode})
      note(ControlName(box), TextRoom(*static_cast<QLineEdit*>(W(box))));
    QCOMPARE(tight, QStringList());
  }

  // The screenshot of docs/gui.md (docs/window-linux.png): the window in advanced mode on the
  // emulated machine, grabbed from the real widgets.
  void screenshot() {
    Open(kAdvancedSettings);
    WriteBytes(Path("ktx740_v1.0.3.0.bin"), NewImage());
    LoadFile(Path("ktx740_v1.0.3.0.bin"));
    const QImage image = app->view().grab().toImage();
    QCOMPARE(image.size() / image.devicePixelRatio(), QSize(kClientWidth, kClientHeight));
    const QString out = QStringLiteral(KTX740_BINARY_DIR "/qt-test/window-linux.png");
    QVERIFY(QDir().mkpath(QFileInfo(out).absolutePath()));
    QVERIFY(image.save(out));
  }

  // The reboot notice of a finished update or erase comes once the controller's lock
  // and the held signals are let go: an operator who leaves it open keeps no other
  // program off the controller, and a SIGTERM (a logout, a shutdown) ends the program
  // at once.
  void theRebootNoticeHoldsNothing_data() {
    QTest::addColumn<bool>("erase");
    QTest::newRow("update") << false;
    QTest::newRow("erase") << true;
  }
  void theRebootNoticeHoldsNothing() {
    QFETCH(bool, erase);
    Open(kAdvancedSettings);
    struct sigaction before = {};
    QCOMPARE(sigaction(SIGTERM, nullptr, &before), 0);
    if (erase) {
      Click(Control::RadEraseFlash);
    } else {
      WriteBytes(Path("new.bin"), NewImage());
      LoadFile(Path("new.bin"));
    }
    struct sigaction during = {};
    bool held = true, sameHandler = false, busy = true;
    onBox = [&] {
      const LockAttempt other = LockController({Path("flash0.bin").toStdString(), false, false});
      held = other.status != LockStatus::kHeld;
      sameHandler =
          sigaction(SIGTERM, nullptr, &during) == 0 && during.sa_handler == before.sa_handler;
      busy = app->form().FBusy != 0 || !W(Control::LoadBtn)->isEnabled();
    };
    Click(Control::UpdateBtn);
    QCOMPARE(boxes.size(), static_cast<size_t>(1));
    QVERIFY(!held);        // the lock was free while the notice was open
    QVERIFY(sameHandler);  // and SIGTERM had its handler of before the action
    QVERIFY(!busy);        // the window's controls were back
    QCOMPARE(TextOf(Control::StatusEdit),
             std::string(erase ? kActionTextErased : kActionTextUpdated));
    QCOMPARE(app->view().FocusedControl(), std::optional<Control>(Control::UpdateBtn));
  }

  // The gauge in the desktop's colours: a dark theme gives a dark gauge with light text.
  void gaugeTakesThePalettesColours() {
    Open("");
    QPalette dark = app->view().palette();
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Text, QColor(0xF0, 0xF0, 0xF0));
    dark.setColor(QPalette::Highlight, QColor(0x30, 0x60, 0xC0));
    dark.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
    GaugeWidget* gauge = app->view().gauge();
    gauge->setPalette(dark);
    gauge->SetRange(0, 100);
    for (int position : {0, 50}) {
      gauge->SetPosition(position);
      const QImage image = gauge->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const qreal ratio = image.devicePixelRatio();
      const auto pixel = [&](int x, int y) {
        return QColor(image.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio)));
      };
      // Beyond the bar the base colour; the text ("0%", "50%") in the text colour there.
      QCOMPARE(pixel(gauge->width() - 5, gauge->height() / 2), dark.color(QPalette::Base));
      if (position == 50) QCOMPARE(pixel(5, gauge->height() / 2), dark.color(QPalette::Highlight));
      int light = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (QColor(image.pixel(x, y)).lightness() > 0xC0) ++light;
      QVERIFY2(light > 10, qPrintable(QString::number(light)));
    }
  }

  // The program itself: --help and --version on standard output without a display;
  // no display: one line and 1; an unknown argument on the offscreen platform: 2.
  void programArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("platform");  // QT_QPA_PLATFORM; "-": unset
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString help = QString::fromLatin1(kUsage) + QLatin1Char('\n') + kHelpText;
    QTest::newRow("--help") << QStringList{"--help"} << "-" << 0 << help << QString();
    QTest::newRow("--simulate --help")
        << QStringList{"--simulate", "--help"} << "-" << 0 << help << QString();
    QTest::newRow("--version") << QStringList{"--version"} << "-" << 0
                               << QString::fromLatin1("ktx740upd-gui " KTX740_VERSION "\n")
                               << QString();
    QTest::newRow("no display") << QStringList{"--simulate"} << "xcb" << 1 << QString()
                                << QStringLiteral(
                                       "ktx740upd-gui: the window needs a display, and neither "
                                       "DISPLAY nor WAYLAND_DISPLAY is set\n");
    QTest::newRow("unknown, offscreen")
        << QStringList{"--simulated"} << "offscreen" << 2 << QString()
        << QStringLiteral("Unknown argument '--simulated'.\n") + QString::fromLatin1(kUsage) +
               QLatin1Char('\n');
  }
  void programArguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, platform);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (platform != QLatin1String("-")) env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir->path());  // Qt's warning about it aside
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir->path());
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir->path());
    program.start(QString::fromLocal8Bit(KTX740_GUI_PROGRAM), args);
    QVERIFY(program.waitForStarted());
    QVERIFY2(program.waitForFinished(60000), "the program did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), err);
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardOutput()), out);
    QCOMPARE(program.exitCode(), exitCode);
  }

  // Only the PCI functions' events list the controllers again: the disks' (a USB
  // stick, a desktop polling its drives) would wipe the status box for nothing.
  void deviceChangesOfPciOnly_data() {
    QTest::addColumn<QString>("subsystem");  // "-": none
    QTest::addColumn<bool>("change");
    QTest::newRow("pci") << "pci" << true;
    QTest::newRow("block") << "block" << false;
    QTest::newRow("usb") << "usb" << false;
    QTest::newRow("scsi") << "scsi" << false;
    QTest::newRow("none") << "-" << false;
  }
  void deviceChangesOfPciOnly() {
    QFETCH(QString, subsystem);
    QFETCH(bool, change);
    const QByteArray name = subsystem.toLatin1();
    QCOMPARE(IsDeviceChange(subsystem == QLatin1String("-") ? nullptr : name.constData()), change);
  }

  // Without root on this machine no controller can be read: the status box says so
  // after the first listing. The emulated machine needs no root.
  void notRootIsSaid() {
    SessionDriver user(Unopened("cannot map physical address"), NotRootNotice(false));
    QCOMPARE(user.Warning(), std::string(kNotRootWarning));
    SessionDriver root(Unopened("cannot map physical address"), NotRootNotice(true));
    QCOMPARE(root.Warning(), std::string());

    Open("");  // the emulated machine, not root or root alike
    QCOMPARE(TextOf(Control::StatusEdit), std::string());
  }

  // Pieces of their own.
  void arguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("simulate");
    QTest::addColumn<QString>("options");
    QTest::newRow("none") << QStringList() << true << false << QString();
    QTest::newRow("--simulate") << QStringList{"--simulate"} << true << true << QString();
    QTest::newRow("with options") << QStringList{"--simulate=count=3,d0"} << true << true
                                  << QStringLiteral("count=3,d0");
    QTest::newRow("unknown") << QStringList{"--simulated"} << false << false << QString();
  }
  void arguments() {
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(bool, simulate);
    QFETCH(QString, options);
    std::vector<std::string> list;
    for (const QString& arg : args) list.push_back(arg.toStdString());
    GuiOptions parsed;
    std::string error;
    QCOMPARE(ParseGuiArguments(list, &parsed, &error), ok);
    QCOMPARE(parsed.simulate, simulate);
    QCOMPARE(QString::fromStdString(parsed.simulateOptions), options);
    if (!ok) QCOMPARE(error, std::string("Unknown argument '--simulated'.\n") + kUsage);
  }

  void badSimulateOptions() {
    GuiOptions options;
    options.simulate = true;
    options.simulateOptions = "bogus";
    GuiApp gui;
    std::string error;
    QVERIFY(!gui.Create(options, GuiSeams(), &error));
    QVERIFY2(error.rfind("--simulate: ", 0) == 0 && error.find("bogus") != std::string::npos,
             error.c_str());
  }

  void settingsFile_data() {
    QTest::addColumn<QString>("configHome");  // "-": unset
    QTest::addColumn<QString>("configDirs");  // "-": unset
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    const QStringList none;
    QTest::newRow("user's file") << "/h/cfg"
                                 << "-" << QStringList{"/h/cfg/ktx740upd/ktx740upd.ini"}
                                 << "/h/cfg/ktx740upd/ktx740upd.ini";
    QTest::newRow("none: the user's") << "/h/cfg"
                                      << "-" << none << "/h/cfg/ktx740upd/ktx740upd.ini";
    QTest::newRow("home's .config") << "-"
                                    << "-" << none << "/home/op/.config/ktx740upd/ktx740upd.ini";
    QTest::newRow("relative home ignored")
        << "cfg"
        << "-" << none << "/home/op/.config/ktx740upd/ktx740upd.ini";
    QTest::newRow("/etc/xdg") << "/h/cfg"
                              << "-" << QStringList{"/etc/xdg/ktx740upd/ktx740upd.ini"}
                              << "/etc/xdg/ktx740upd/ktx740upd.ini";
    QTest::newRow("user's first") << "/h/cfg"
                                  << "-"
                                  << QStringList{"/etc/xdg/ktx740upd/ktx740upd.ini",
                                                 "/h/cfg/ktx740upd/ktx740upd.ini"}
                                  << "/h/cfg/ktx740upd/ktx740upd.ini";
    QTest::newRow("XDG_CONFIG_DIRS in order")
        << "/h/cfg"
        << "/a:rel:/b/"
        << QStringList{"/b/ktx740upd/ktx740upd.ini", "/etc/xdg/ktx740upd/ktx740upd.ini"}
        << "/b/ktx740upd/ktx740upd.ini";
  }
  void settingsFile() {
    QFETCH(QString, configHome);
    QFETCH(QString, configDirs);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    const std::string home = configHome.toStdString(), dirs = configDirs.toStdString();
    const auto getenv = [&](const char* name) -> const char* {
      const std::string key = name;
      if (key == "HOME") return "/home/op";
      if (key == "XDG_CONFIG_HOME") return home == "-" ? nullptr : home.c_str();
      if (key == "XDG_CONFIG_DIRS") return dirs == "-" ? nullptr : dirs.c_str();
      return nullptr;
    };
    const auto exists = [&](const std::string& path) {
      return existing.contains(QString::fromStdString(path));
    };
    QCOMPARE(QString::fromStdString(FindSettingsFile(getenv, exists)), expected);
  }

  void iniReading_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "[KESTREL]\nRDVersion=1\n"
                           << "1";
    QTest::newRow("CR LF, blanks") << "\r\n [ KESTREL ] \r\n  RDVersion  =  0x10 \r\n"
                                   << "0x10";
    QTest::newRow("any case") << "[kestrel]\nrdversion=$1F\n"
                              << "$1F";
    QTest::newRow("quoted") << "[KESTREL]\nRDVersion=\"-1\"\n"
                            << "-1";
    QTest::newRow("first wins") << "[KESTREL]\nRDVersion=2\nRDVersion=3\n"
                                << "2";
    QTest::newRow("other section") << "[OTHER]\nRDVersion=1\n[KESTREL]\nX=1\n"
                                   << "";
    QTest::newRow("section again") << "[KESTREL]\nX=1\n[OTHER]\n[KESTREL]\nRDVersion=4"
                                   << "4";
    QTest::newRow("comment") << "[KESTREL]\n;RDVersion=1\n"
                             << "";
    QTest::newRow("byte-order mark") << "\xEF\xBB\xBF[KESTREL]\nRDVersion=5\n"
                                     << "5";
    QTest::newRow("empty value") << "[KESTREL]\nRDVersion=\n"
                                 << "";
  }
  void iniReading() {
    QFETCH(QString, file);
    QFETCH(QString, value);
    dir = std::make_unique<QTemporaryDir>();
    WriteText(Path("s.ini"), file.toStdString());
    QCOMPARE(
        QString::fromStdString(ReadIniString(Path("s.ini").toStdString(), "KESTREL", "RDVersion")),
        value);
  }

  void iniReadingOfWhatIsNoFile() {
    QCOMPARE(ReadIniString(Path("missing.ini").toStdString(), "KESTREL", "RDVersion"),
             std::string());
    QCOMPARE(ReadIniString(dir->path().toStdString(), "KESTREL", "RDVersion"), std::string());
  }
};

}  // namespace ktx::qt

QTEST_MAIN(ktx::qt::WindowTest)
#include "qt_window_test.moc"
