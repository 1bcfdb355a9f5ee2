#include "ui/qt/gui_app.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <cstdio>

#include "hw/clock.h"
#include "sim/machine.h"
#include "ui/qt/qt_layout.h"
#include "ui/qt/settings.h"

namespace ktx::qt {
namespace {

constexpr char kSimulateOption[] = "--simulate";

// The four numbers of KTX740_VERSION ("1.0.0.1").
std::optional<FileVersion> ProgramVersion() {
  FileVersion version;
  if (std::sscanf(KTX740_VERSION, "%u.%u.%u.%u", &version.major, &version.minor, &version.release,
                  &version.build) != 4)
    return std::nullopt;
  return version;
}

std::string WithSlash(const QString& folder) {
  std::string path = QFile::encodeName(folder).toStdString();
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

void SetUpApplication(QApplication& app) {
  app.setStyle(QString::fromLatin1(kStyle));
  // Also the font of the boxes and dialogs, and of the controls a style sheet draws.
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(kFontPixelSize);
  QApplication::setFont(font);
  app.setApplicationName(QString::fromLatin1(kAppTitle));
  app.setDesktopFileName(QString::fromLatin1(kAppTitle));
  app.setWindowIcon(QIcon(QStringLiteral(":/ktx740upd-gui.png")));
}

bool ParseGuiArguments(const std::vector<std::string>& args, GuiOptions* options,
                       std::string* error) {
  const std::string withOptions = std::string(kSimulateOption) + "=";
  for (const std::string& arg : args) {
    if (arg == kSimulateOption) {
      options->simulate = true;
    } else if (arg.compare(0, withOptions.size(), withOptions) == 0) {
      options->simulate = true;
      options->simulateOptions = arg.substr(withOptions.size());
    } else {
      *error = "Unknown argument '" + arg + "'.\n" + kUsage;
      return false;
    }
  }
  return true;
}

GuiApp::GuiApp() = default;

GuiApp::~GuiApp() {
  if (view_) view_->set_form(nullptr);
  form_.reset();  // closes the driver if the window has not
}

bool GuiApp::Create(const GuiOptions& options, const GuiSeams& seams, std::string* error) {
  cli::BackendResult backend =
      cli::CreateBackend(options.simulate ? "sim:" + options.simulateOptions : "linux");
  if (backend.usage_error) {
    *error = options.simulate ? "--simulate: " + backend.error.substr(backend.error.find(':') + 2)
                              : backend.error;
    return false;
  }
  driver_ = std::make_unique<SessionDriver>(std::move(backend.session), backend.error);
  cli::BackendSession* session = driver_->session();

  view_ = std::make_unique<QtView>(QString::fromLatin1(kAppTitle), seams.timers);

  FormEnvironment env;
  env.driver = driver_.get();
  env.clock = session != nullptr ? &session->clock() : &RealClock();
  env.programDir = WithSlash(QCoreApplication::applicationDirPath());
  env.settingsPath = seams.settingsPath.empty() ? FindSettingsFile() : seams.settingsPath;
  env.dialogDir = seams.dialogDir.empty() ? WithSlash(QDir::currentPath()) : seams.dialogDir;
  env.fileVersion = ProgramVersion();
  env.readIniString = ReadIniString;
  // The emulated controllers have no disks to rescan; the machine counts the requests.
  if (sim::Machine* emulated = machine())
    env.rescanDisks = [emulated] { return emulated->RescanDisks(); };

  form_ = std::make_unique<TForm1>(*view_, env);
  view_->set_form(form_.get());

  monitor_ = seams.monitor;
  if (monitor_ == nullptr) {
    ownMonitor_ = MakeUdevMonitor();
    monitor_ = ownMonitor_.get();
  }
  return true;
}

void GuiApp::Start() {
  form_->FormCreate();
  view_->ShowCentred();
  TForm1* form = form_.get();
  if (!monitor_->Start([form] { form->WMDeviceChange(); }, &monitorError_))
    std::fprintf(stderr, "%s: device changes are not followed (%s)\n", kAppTitle,
                 monitorError_.c_str());
}

sim::Machine* GuiApp::machine() {
  cli::BackendSession* session = driver_ ? driver_->session() : nullptr;
  return session != nullptr ? session->machine() : nullptr;
}

}  // namespace ktx::qt
