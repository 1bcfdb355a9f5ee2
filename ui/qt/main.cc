// ktx740upd-gui: the KTX740 Header Update Tool's window on Linux.
//   ktx740upd-gui [--simulate[=OPTIONS]]
// --simulate runs the window on the emulated machine (OPTIONS as the command-line
// tool's sim: backend) instead of this machine.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/qt/gui_app.h"

namespace {

int Refuse(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ktx::qt::kAppTitle),
                  QString::fromStdString(error), QMessageBox::Ok);
  box.exec();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // takes Qt's own arguments (-platform, ...) out of argv
  ktx::qt::SetUpApplication(app);

  std::vector<std::string> args(argv + 1, argv + argc);
  ktx::qt::GuiOptions options;
  std::string error;
  if (!ktx::qt::ParseGuiArguments(args, &options, &error)) return Refuse(error);

  ktx::qt::GuiApp gui;
  if (!gui.Create(options, ktx::qt::GuiSeams(), &error)) return Refuse(error);
  gui.Start();
  const int code = app.exec();
  return gui.ExitCode(code);
}
