// ktx740upd-gui: the KTX740 Header Update Tool's window on Linux.
//   ktx740upd-gui [--simulate[=OPTIONS]] | --help | --version
// --simulate runs the window on the emulated machine (OPTIONS as the command-line
// tool's sim: backend) instead of this machine.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/qt/gui_app.h"

namespace {

// What Qt says while it opens the display: held back, so that a display that can't
// be opened makes one line of ours instead of Qt's account and an abort.
std::vector<std::string>* startUpMessages = nullptr;

void StartUpMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) {
    std::fprintf(stderr, "%s\n", ktx::qt::NoDisplayText(std::getenv).c_str());
    std::fflush(stderr);
    std::_Exit(1);  // Qt is half set up: nothing of it may run on
  }
  if (type == QtFatalMsg) {
    for (const std::string& held : *startUpMessages) std::fprintf(stderr, "%s\n", held.c_str());
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().data());
    std::abort();
  }
  startUpMessages->push_back(qFormatLogMessage(type, context, message).toStdString());
}

int Refuse(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  // On a desktop the operator may not see standard error; where no one looks at the
  // screen (offscreen, minimal) a box would wait for ever.
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ktx::qt::kAppTitle),
                    QString::fromStdString(error), QMessageBox::Ok);
    box.exec();
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version need no display.
  std::string information;
  if (ktx::qt::InformationRequested(std::vector<std::string>(argv + 1, argv + argc),
                                    &information)) {
    std::fputs(information.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }

  std::vector<std::string> held;
  startUpMessages = &held;
  qInstallMessageHandler(StartUpMessageHandler);
  QApplication app(argc, argv);  // takes Qt's own arguments (-platform, ...) out of argv
  qInstallMessageHandler(nullptr);
  startUpMessages = nullptr;
  for (const std::string& message : held) std::fprintf(stderr, "%s\n", message.c_str());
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
