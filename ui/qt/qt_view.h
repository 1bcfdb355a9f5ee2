// The main window in Qt Widgets: builds the form from its layout table and realises
// the View that TForm1 drives. The controls' events, the window timers and the close
// requests go to the TForm1 set with set_form; device changes come from outside
// (main wires the udev monitor to TForm1::WMDeviceChange).
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/Main/form_layout.h"
#include "ui/Main/main_form.h"
#include "ui/Main/view.h"
#include "ui/qt/timers.h"

class QDialog;
class QLabel;
class QTableWidget;

namespace ktx::qt {

class GaugeWidget;

class QtView : public QWidget, public View {
 public:
  // `appTitle` captions the framework's boxes (the program's name). `timers` null:
  // Qt's own timers; otherwise not owned, and it outlives the view.
  explicit QtView(QString appTitle, Timers* timers = nullptr);
  ~QtView() override;
  QtView(const QtView&) = delete;
  QtView& operator=(const QtView&) = delete;

  // The window the events go to; null drops them (before TForm1 exists).
  void set_form(TForm1* form) { form_ = form; }

  // Shows the window, centred on its screen, with the focus on the first control in
  // tab order.
  void ShowCentred();

  // The widget of a control, and the label of a labelled edit box (else null).
  QWidget* widget(Control control) const { return At(control).widget; }
  QLabel* label(Control control) const { return At(control).label; }
  GaugeWidget* gauge() const { return gauge_; }
  QTableWidget* grid() const { return grid_; }

  // Test aid: called with every message box and file dialog just before it runs
  // modally, so that a test can answer it as an operator would.
  void set_modal_hook(std::function<void(QDialog&)> hook) { modalHook_ = std::move(hook); }

  // View.
  std::string Text(Control control) override;
  void SetText(Control control, const std::string& text) override;
  void SetHint(Control control, const std::string& text) override;
  bool Enabled(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetVisible(Control control, bool visible) override;
  std::optional<Control> FocusedControl() override;
  void FocusControl(Control control) override;
  bool Checked(Control control) override;
  void ClearItems(Control control) override;
  void AddItem(Control control, const std::string& text) override;
  int ItemCount(Control control) override;
  int ItemIndex(Control control) override;
  void SetItemIndex(Control control, int index) override;
  void SetCell(Control control, int column, int row, const std::string& text) override;
  void SetGaugeColours(uint32_t background, uint32_t bar) override;
  void SetGaugeRange(int minimum, int maximum) override;
  void SetGaugePosition(int position) override;
  void SetCaption(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  void ShowMessageDialog(const std::string& text) override;
  void ShowErrorBox(const std::string& text) override;
  void ShowSystemBox(const std::string& text, const std::string& caption) override;
  bool RunFileDialog(Control dialog, const FileDialogRequest& request, std::string* path) override;
  void StartTimer(unsigned id, unsigned period_ms) override;
  void StopTimer(unsigned id) override;
  void ProcessMessages() override;
  void Close() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Item {
    QWidget* widget = nullptr;
    QLabel* label = nullptr;  // the label of a labelled edit box
    const ControlLayout* layout = nullptr;
  };

  void CreateControls();
  void CreateControl(const ControlLayout& layout, QWidget* parent);
  void CreateLabel(Item& item, QWidget* parent);
  void SetTabOrder();
  void Connect(const ControlLayout& layout);
  void Clicked(Control control);  // a push button
  int RunModal(QDialog& dialog);
  void ShowBox(const std::string& text, const QString& caption, int icon, bool owned);

  const Item& At(Control control) const { return items_[static_cast<size_t>(control)]; }
  Item& At(Control control) { return items_[static_cast<size_t>(control)]; }

  QString appTitle_;
  std::unique_ptr<QtTimers> ownTimers_;
  Timers* timers_;
  TForm1* form_ = nullptr;
  std::function<void(QDialog&)> modalHook_;
  std::array<Item, kControlCount> items_;
  GaugeWidget* gauge_ = nullptr;
  QTableWidget* grid_ = nullptr;
  // The folder each file dialog was left in, to open there again (as the system's
  // dialog does).
  std::map<Control, QString> dialogDirs_;
};

}  // namespace ktx::qt
