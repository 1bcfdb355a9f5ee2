#include "ui/qt/qt_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableWidget>
#include <algorithm>
#include <vector>

#include "ui/Main/form_texts.h"
#include "ui/qt/gauge_widget.h"
#include "ui/qt/qt_layout.h"

namespace ktx::qt {
namespace {

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Paths are the system's bytes; the form keeps them as they are.
QString FromPath(const std::string& path) { return QFile::decodeName(path.c_str()); }
std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A push button that Enter presses as well as Space, as the system's buttons do.
class PushButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (!event->isAutoRepeat()) click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

bool IsRadio(Control control) {
  switch (control) {
    case Control::RadUpdateFlash:
    case Control::RadCompareFlash:
    case Control::RadEraseFlash:
    case Control::RadBackupSpecifiedSize:
    case Control::RadBackupHeader:
    case Control::RadBackupOptionROM:
      return true;
    default:
      return false;
  }
}

// "BIN File|*.bin|All File|*.*" as Qt's name filters. "*.*" means every file on
// Windows; here it would leave out names without a dot, so it becomes "*".
QStringList NameFilters(const std::string& filter) {
  const QStringList parts = FromUtf8(filter).split(QLatin1Char('|'));
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString pattern = parts[i + 1];
    pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
    if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    filters << parts[i] + QStringLiteral(" (") + pattern + QLatin1Char(')');
  }
  return filters;
}

// The item the edit field of a drop-down combo box names. Qt keeps its current index
// while the operator types text that is no item's; that text names no item, as in the
// system's combo box, so that an action never reaches the item picked before.
int ComboIndex(const QComboBox& combo) {
  const int index = combo.currentIndex();
  const QString text = combo.currentText();
  if (index >= 0 && combo.itemText(index) == text) return index;
  // Typed out in full, case and all: the item with that text. Qt's own matching
  // ignores case; a text that is no item's label exactly names none.
  return text.isEmpty() ? -1 : combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

}  // namespace

QtView::QtView(QString appTitle, Timers* timers) : appTitle_(std::move(appTitle)) {
  if (timers == nullptr) {
    ownTimers_ = std::make_unique<QtTimers>(this);
    timers = ownTimers_.get();
  }
  timers_ = timers;
  timers_->set_handler([this](unsigned id) {
    if (form_ != nullptr) form_->WMTimer(id);
  });

  for (const ControlLayout& layout : kLayout) At(layout.control).layout = &layout;

  // Fixed single border, system menu and minimise only.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromLatin1(kFormCaption));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(WindowFont());
  setAutoFillBackground(true);  // the button-face colour of the style
  CreateControls();
}

QtView::~QtView() {
  form_ = nullptr;  // the window's last events find no TForm1
  timers_->set_handler(nullptr);
}

void QtView::CreateControls() {
  // The window's own controls first, then those of each group box once it exists;
  // within a parent in tab order, so that a control created later lies over an
  // earlier one it overlaps and takes the clicks there.
  for (Control parent : ParentsInCreationOrder()) {
    QWidget* parentWidget = parent == kInWindow ? this : At(parent).widget;
    const std::vector<const ControlLayout*> order = ChildrenInTabOrder(parent);
    for (const ControlLayout* layout : order) CreateControl(*layout, parentWidget);
    for (const ControlLayout* layout : order)
      if (layout->kind == ControlKind::kLabelledEdit)
        CreateLabel(At(layout->control), parentWidget);
  }
  SetTabOrder();
  for (const ControlLayout& layout : kLayout) Connect(layout);
}

void QtView::CreateControl(const ControlLayout& layout, QWidget* parent) {
  Item& item = At(layout.control);
  const QString text = FromUtf8(InitialText(layout));
  QWidget* widget = nullptr;
  switch (layout.kind) {
    case ControlKind::kLabel:
      widget = new QLabel(text, parent);
      break;
    case ControlKind::kButton:
      widget = new PushButton(text, parent);
      static_cast<QPushButton*>(widget)->setAutoDefault(false);
      break;
    case ControlKind::kCheckBox:
      widget = new QCheckBox(text, parent);
      break;
    case ControlKind::kRadioButton:
      widget = new QRadioButton(text, parent);  // exclusive among its group box's buttons
      break;
    case ControlKind::kEdit:
    case ControlKind::kLabelledEdit: {  // the caption is the label's
      auto* edit = new QLineEdit(text, parent);
      edit->setReadOnly((layout.state & kReadOnly) != 0);
      if (layout.state & kButtonFace) {
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        edit->setPalette(palette);
      }
      widget = edit;
      break;
    }
    case ControlKind::kComboBox: {
      auto* combo = new QComboBox(parent);
      combo->setEditable(true);
      combo->setInsertPolicy(QComboBox::NoInsert);
      combo->setCompleter(nullptr);
      combo->setMaxVisibleItems(kComboDropDownItems);
      widget = combo;
      break;
    }
    case ControlKind::kGroupBox:
      widget = new QGroupBox(text, parent);
      // The frame runs through the middle of the caption, the children's places are
      // within the box's outer edge, as the form gives them.
      widget->setStyleSheet(QString::fromLatin1(kGroupBoxStyle));
      break;
    case ControlKind::kListBox: {
      auto* list = new QListWidget(parent);
      list->setUniformItemSizes(true);
      list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      widget = list;
      break;
    }
    case ControlKind::kMemo:
      widget = new QPlainTextEdit(parent);
      static_cast<QPlainTextEdit*>(widget)->setTabChangesFocus(true);
      break;
    case ControlKind::kStringGrid: {
      auto* grid = new QTableWidget(kGridSize, kGridSize, parent);
      grid->horizontalHeader()->hide();
      grid->verticalHeader()->hide();
      grid->horizontalHeader()->setMinimumSectionSize(1);
      grid->verticalHeader()->setMinimumSectionSize(1);
      grid->horizontalHeader()->setDefaultSectionSize(kGridDefaultColumnWidth);
      grid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
      grid->setColumnWidth(1, kGridColumn1Width);
      grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
      grid->setSelectionMode(QAbstractItemView::SingleSelection);
      grid->setTabKeyNavigation(false);
      // Row 0 and column 0 are the fixed headers, in the button-face colour.
      const QBrush face = grid->palette().brush(QPalette::Window);
      for (int row = 0; row < kGridSize; ++row) {
        for (int column = 0; column < kGridSize; ++column) {
          auto* cell = new QTableWidgetItem();
          if (row == 0 || column == 0) {
            cell->setBackground(face);
            cell->setFlags(Qt::ItemIsEnabled);
          }
          grid->setItem(row, column, cell);
        }
      }
      grid_ = grid;
      widget = grid;
      break;
    }
    case ControlKind::kGauge:
      gauge_ = new GaugeWidget(parent);
      widget = gauge_;
      break;
  }
  widget->setObjectName(QString::fromLatin1(ControlName(layout.control)));
  widget->setGeometry(layout.left, layout.top, layout.width, layout.height);
  // What the operator can't see (the diagnostics panel, outside the client area) or
  // can only read takes no focus, from the keyboard or the mouse.
  const bool focusable =
      TakesFocus(layout) && WithinClientArea(layout, kClientWidth, kClientHeight);
  widget->setFocusPolicy(focusable ? Qt::StrongFocus : Qt::NoFocus);
  if (auto* button = qobject_cast<QAbstractButton*>(widget))
    button->setChecked((layout.state & kChecked) != 0);
  if (layout.state & kDisabled) widget->setEnabled(false);
  if (layout.state & kInvisible) widget->hide();
  item.widget = widget;
}

void QtView::CreateLabel(Item& item, QWidget* parent) {
  const ControlLayout& layout = *item.layout;
  const QString text = FromUtf8(layout.caption);
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(ControlName(layout.control)) + QStringLiteral(".label"));
  // As wide as its text, ending kLabelSpacing left of the box, centred on its height.
  const int width = label->fontMetrics().horizontalAdvance(text);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setGeometry(layout.left - kLabelSpacing - width,
                     layout.top + (layout.height - kLabelHeight) / 2, width, kLabelHeight);
  label->setBuddy(item.widget);
  if (layout.state & kDisabled) label->setEnabled(false);
  if (layout.state & kInvisible) label->hide();
  item.label = label;
}

void QtView::SetTabOrder() {
  // The window's controls by their tab order; a group box's controls take its place.
  std::vector<QWidget*> chain;
  const auto inOrder = [](Control parent) {
    std::vector<const ControlLayout*> order = ChildrenInTabOrder(parent);
    order.erase(
        std::find_if(order.begin(), order.end(),
                     [](const ControlLayout* layout) { return layout->tabOrder == kNoTabOrder; }),
        order.end());  // those that take no focus come last
    return order;
  };
  for (const ControlLayout* layout : inOrder(kInWindow)) {
    if (layout->kind == ControlKind::kGroupBox) {
      for (const ControlLayout* inner : inOrder(layout->control))
        chain.push_back(At(inner->control).widget);
    } else {
      chain.push_back(At(layout->control).widget);
    }
  }
  for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void QtView::Connect(const ControlLayout& layout) {
  const Control control = layout.control;
  QWidget* widget = At(control).widget;
  if (IsRadio(control)) {
    // The button is checked, and its group unchecked, before the click is reported;
    // a click on the checked button changes nothing and reports nothing.
    connect(static_cast<QRadioButton*>(widget), &QRadioButton::toggled, this,
            [this, control](bool checked) {
              if (checked && form_ != nullptr) form_->FlashActionClicked(control);
            });
    return;
  }
  switch (control) {
    case Control::comboPCIeDeviceList:
      connect(static_cast<QComboBox*>(widget), &QComboBox::activated, this, [this] {
        if (form_ != nullptr) form_->comboPCIeDeviceListSelect();
      });
      return;
    case Control::ListBoxPci:
      connect(static_cast<QListWidget*>(widget), &QListWidget::currentRowChanged, this, [this] {
        if (form_ != nullptr) form_->ListBoxPciClick();
      });
      return;
    case Control::FwFilenameEdit:
      // Typed by the operator or set by the window: both are reported.
      connect(static_cast<QLineEdit*>(widget), &QLineEdit::textChanged, this, [this] {
        if (form_ != nullptr) form_->FwFilenameEditChange();
      });
      return;
    default:
      break;
  }
  if (layout.kind != ControlKind::kButton) return;
  connect(static_cast<QPushButton*>(widget), &QPushButton::clicked, this,
          [this, control] { Clicked(control); });
}

void QtView::Clicked(Control control) {
  if (form_ != nullptr) form_->ButtonClicked(control);
}

void QtView::ShowCentred() {
  if (const QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  show();
  for (QWidget* next = nextInFocusChain(); next != this; next = next->nextInFocusChain()) {
    if (next->isEnabled() && next->isVisibleTo(this) && (next->focusPolicy() & Qt::TabFocus)) {
      next->setFocus(Qt::TabFocusReason);
      break;
    }
  }
}

void QtView::closeEvent(QCloseEvent* event) {
  // While a flash action or another hardware handler runs the window stays; it
  // closes once that has returned.
  if (form_ == nullptr || form_->FormCloseQuery()) {
    if (form_ != nullptr) form_->FormDestroy();
    event->accept();
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------------------
// View

std::string QtView::Text(Control control) {
  QWidget* widget = At(control).widget;
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title().toStdString();
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText().toStdString();
  if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) return memo->toPlainText().toStdString();
  return std::string();
}

void QtView::SetText(Control control, const std::string& text) {
  QWidget* widget = At(control).widget;
  const QString value = FromUtf8(text);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    group->setTitle(value);
  } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    combo->setEditText(value);
  } else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
    memo->setPlainText(value);
  }
}

void QtView::SetHint(Control control, const std::string& text) {
  if (QWidget* widget = At(control).widget) widget->setToolTip(FromUtf8(text));
}

bool QtView::Enabled(Control control) {
  QWidget* widget = At(control).widget;
  return widget != nullptr && widget->isEnabled();
}

void QtView::SetEnabled(Control control, bool enabled) {
  const Item& item = At(control);
  if (item.widget == nullptr) return;
  if (!enabled) {
    // Qt would hand the focus of a disabled control on to the next one; as on the
    // other systems it goes nowhere, so the form can give it back afterwards.
    QWidget* focus = focusWidget();
    if (focus != nullptr && (focus == item.widget || item.widget->isAncestorOf(focus)))
      focus->clearFocus();
  }
  item.widget->setEnabled(enabled);
  if (item.label != nullptr) item.label->setEnabled(enabled);
}

void QtView::SetVisible(Control control, bool visible) {
  const Item& item = At(control);
  if (item.widget == nullptr) return;
  item.widget->setVisible(visible);
  if (item.label != nullptr) item.label->setVisible(visible);
}

std::optional<Control> QtView::FocusedControl() {
  // The window's focus control, also while another window is active.
  QWidget* focus = focusWidget();
  if (focus == nullptr) return std::nullopt;
  // The control, or the control a part belongs to (the combo box's edit field).
  for (QWidget* widget = focus; widget != nullptr && widget != this;
       widget = widget->parentWidget()) {
    for (int i = 0; i < kControlCount; ++i) {
      const Item& item = items_[static_cast<size_t>(i)];
      if (item.widget == widget && item.layout->kind != ControlKind::kGroupBox)
        return static_cast<Control>(i);
    }
  }
  return std::nullopt;
}

void QtView::FocusControl(Control control) {
  QWidget* widget = At(control).widget;
  if (widget == nullptr) return;
  // One that can't take the focus passes it on to the next control in tab order.
  for (QWidget* candidate = widget;;) {
    if (candidate->isEnabled() && candidate->isVisibleTo(this) &&
        (candidate->focusPolicy() & Qt::TabFocus)) {
      candidate->setFocus(Qt::OtherFocusReason);
      return;
    }
    candidate = candidate->nextInFocusChain();
    if (candidate == widget) return;
  }
}

bool QtView::Checked(Control control) {
  auto* button = qobject_cast<QAbstractButton*>(At(control).widget);
  return button != nullptr && button->isChecked();
}

void QtView::ClearItems(Control control) {
  QWidget* widget = At(control).widget;
  const QSignalBlocker blocker(widget);  // never the control's own event
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    combo->clear();
    combo->setEditText(QString());
  } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
    list->clear();
  } else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
    memo->clear();
  }
}

void QtView::AddItem(Control control, const std::string& text) {
  QWidget* widget = At(control).widget;
  const QSignalBlocker blocker(widget);
  const QString value = FromUtf8(text);
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    // Adding selects nothing (Qt selects the first item of an empty box).
    const int index = combo->currentIndex();
    const QString edit = combo->currentText();
    combo->addItem(value);
    if (combo->currentIndex() != index) {
      combo->setCurrentIndex(index);
      combo->setEditText(edit);
    }
  } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
    auto* item = new QListWidgetItem(value, list);
    item->setSizeHint(QSize(list->fontMetrics().horizontalAdvance(value) + 2 * kListItemPadding,
                            kListItemHeight));
  } else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
    memo->appendPlainText(value);
  }
}

int QtView::ItemCount(Control control) {
  QWidget* widget = At(control).widget;
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->count();
  if (auto* list = qobject_cast<QListWidget*>(widget)) return list->count();
  if (auto* memo = qobject_cast<QPlainTextEdit*>(widget))
    return memo->document()->isEmpty() ? 0 : memo->document()->blockCount();
  return 0;
}

int QtView::ItemIndex(Control control) {
  QWidget* widget = At(control).widget;
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return ComboIndex(*combo);
  if (auto* list = qobject_cast<QListWidget*>(widget)) return list->currentRow();
  return -1;
}

void QtView::SetItemIndex(Control control, int index) {
  QWidget* widget = At(control).widget;
  const QSignalBlocker blocker(widget);
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    combo->setCurrentIndex(index);
  } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
    list->setCurrentRow(index);
  }
}

void QtView::SetCell(Control control, int column, int row, const std::string& text) {
  if (control != Control::GridHex || grid_ == nullptr) return;
  if (QTableWidgetItem* cell = grid_->item(row, column)) cell->setText(FromUtf8(text));
}

// The form's white and dark blue are Windows' light theme; this window's gauge takes
// the desktop's colours from its palette.
void QtView::SetGaugeColours(uint32_t, uint32_t) {}
void QtView::SetGaugeRange(int minimum, int maximum) { gauge_->SetRange(minimum, maximum); }
void QtView::SetGaugePosition(int position) { gauge_->SetPosition(position); }

void QtView::SetCaption(const std::string& text) { setWindowTitle(FromUtf8(text)); }

int QtView::RunModal(QDialog& dialog) {
  if (modalHook_) modalHook_(dialog);
  return dialog.exec();
}

void QtView::ShowBox(const std::string& text, const QString& caption, int icon, bool owned) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), caption, FromUtf8(text), QMessageBox::Ok,
                  owned ? this : nullptr);
  box.setTextFormat(Qt::PlainText);
  RunModal(box);
}

void QtView::ShowMessage(const std::string& text) {
  ShowBox(text, appTitle_, QMessageBox::NoIcon, true);
}

void QtView::ShowMessageDialog(const std::string& text) {
  ShowBox(text, appTitle_, QMessageBox::NoIcon, true);
}

void QtView::ShowErrorBox(const std::string& text) {
  ShowBox(text, appTitle_, QMessageBox::Critical, true);
}

void QtView::ShowSystemBox(const std::string& text, const std::string& caption) {
  ShowBox(text, FromUtf8(caption), QMessageBox::NoIcon, false);
}

bool QtView::RunFileDialog(Control dialogControl, const FileDialogRequest& request,
                           std::string* path) {
  const auto remembered = dialogDirs_.find(dialogControl);
  const QString folder =
      remembered != dialogDirs_.end() ? remembered->second : FromPath(request.initialDir);
  QFileDialog dialog(this, QString(), folder);
  dialog.setObjectName(QString::fromLatin1(ControlName(dialogControl)));
  // Qt's own dialog, the same on every desktop.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  dialog.setNameFilters(NameFilters(request.filter));
  dialog.setDefaultSuffix(FromUtf8(request.defaultExt));
  if (RunModal(dialog) != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  dialogDirs_[dialogControl] = dialog.directory().absolutePath();
  *path = ToPath(chosen.front());
  return true;
}

void QtView::StartTimer(unsigned id, unsigned period_ms) { timers_->Start(id, period_ms); }
void QtView::StopTimer(unsigned id) { timers_->Stop(id); }

void QtView::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtView::Close() {
  // Once the running handler has returned to the event loop.
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

}  // namespace ktx::qt
