/*
 * Parses the window program's arguments and builds its parts in one order: Create makes the
 * session driver, then the QtView, then TForm1 over both, then picks the device monitor, and Start
 * must follow it. The form reaches the hardware only through the driver, and the view passes
 * events on to the form. SignalArrived records a held signal for ExitCode and asks the view to
 * close.
 */
#include "ui/qt/gui_app.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <cstdio>

#include "hw/clock.h"
#include "session/held_signals.h"
#include "ui/qt/qt_layout.h"
#include "ui/qt/settings.h"

namespace ktx::qt {
namespace {

constexpr char kSimulateOption[] = "--simulate";

// The four numbers of KTX740_VERSION ("1.0.0.1").
std::optional<FileVersion> ProgramVersion() {
  FileVersion version;
  // Anything but exactly four dotted numbers gives no version: "1.0.0" matches three and returns
  // nullopt.
  if (std::sscanf(KTX740_VERSION, "%u.%u.%u.%u", &version.major, &version.minor, &version.release,
                  &version.build) != 4)
    return std::nullopt;
  return version;
}

std::string WithSlash(const QString& folder) {
  // encodeName gives the path in the system's bytes; "/usr/bin" becomes "/usr/bin/", and an empty
  // folder becomes "/".
  std::string path = QFile::encodeName(folder).toStdString();
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

void SetUpApplication(QApplication& app) {
  app.setStyle(QString::fromLatin1(kStyle));
  // Also the font of the boxes and dialogs, and of the controls a style sheet draws.
  QApplication::setFont(WindowFont());
  app.setApplicationName(QString::fromLatin1(kAppTitle));
  // The desktop entry's name (and the AppStream ID): how a shell ties the window to it.
  app.setDesktopFileName(QStringLiteral("org.ktx740upd.gui"));
  app.setWindowIcon(QIcon(QStringLiteral(":/ktx740upd-gui.png")));
}

bool ParseGuiArguments(const std::vector<std::string>& args, GuiOptions* options,
                       std::string* error) {
  // Only the exact "--simulate=" prefix takes options, so "--simulatex" is refused, and
  // "--simulate=" sets empty options.
  const std::string withOptions = std::string(kSimulateOption) + "=";
  for (const std::string& arg : args) {
    if (arg == kSimulateOption) {
      // The bare form leaves options already set, so "--simulate=a --simulate" keeps "a".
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

bool InformationRequested(const std::vector<std::string>& args, std::string* text) {
  for (const std::string& arg : args) {
    // The first of --help or --version wins: "--version --help" prints the version.
    if (arg == "--help" || arg == "-h") {
      *text = std::string(kUsage) + "\n" + kHelpText;
      return true;
    }
    if (arg == "--version") {
      *text = std::string(kAppTitle) + " " + KTX740_VERSION + "\n";
      return true;
    }
  }
  return false;
}

std::string NoDisplayText(const std::function<const char*(const char*)>& getenv) {
  const auto value = [&getenv](const char* name) {
    const char* text = getenv(name);
    return std::string(text != nullptr ? text : "");
  };
  std::string display = value("DISPLAY");
  // When both are set, DISPLAY is the one named.
  if (display.empty()) display = value("WAYLAND_DISPLAY");
  const std::string why = display.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set"
                                          : "the display '" + display + "' could not be opened";
  return std::string(kAppTitle) + ": the window needs a display, and " + why;
}

std::string NotRootNotice(bool root) { return root ? std::string() : kNotRootWarning; }

bool IsRoot() { return geteuid() == 0; }

GuiApp::GuiApp() = default;

GuiApp::~GuiApp() {
  // The view checks its form pointer before passing events on; clearing it first means no event
  // reaches a TForm1 being destroyed.
  if (view_) view_->set_form(nullptr);
  form_.reset();  // closes the driver if the window has not
}

bool GuiApp::Create(const GuiOptions& options, const GuiSeams& seams, std::string* error) {
  WindowBackendChoice choice;
  choice.simulate = options.simulate;
  choice.simulateOptions = options.simulateOptions;
  // A null driver fails Create; error is then already set.
  driver_ = MakeWindowDriver(choice, seams.backend, NotRootNotice(IsRoot()), error);
  if (!driver_) return false;
  session::BackendSession* session = driver_->session();

  view_ = std::make_unique<QtView>(QString::fromLatin1(kAppTitle), seams.timers);

  FormEnvironment env;
  env.driver = driver_.get();
  // With no session open, the form times with the real clock.
  env.clock = session != nullptr ? &session->clock() : &RealClock();
  env.programDir = WithSlash(QCoreApplication::applicationDirPath());
  env.settingsPath = seams.settingsPath.empty() ? FindSettingsFile() : seams.settingsPath;
  env.dialogDir = seams.dialogDir.empty() ? WithSlash(QDir::currentPath()) : seams.dialogDir;
  env.fileVersion = ProgramVersion();
  env.readIniString = ReadIniString;
  // The sleep inhibitor and the system log's record are the flash run's, made for
  // each action as the command line's are.
  env.programName = kAppTitle;
  // The callback captures this; it is held by form_, which GuiApp destroys first.
  env.signalArrived = [this](int signal_number) { SignalArrived(signal_number); };
  env.note = [](const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", kAppTitle, line.c_str());
  };

  form_ = std::make_unique<TForm1>(*view_, env);
  view_->set_form(form_.get());

  monitor_ = seams.monitor;
  if (monitor_ == nullptr) {
    // Without a test monitor, the udev one is owned here and monitor_ points at it.
    ownMonitor_ = MakeUdevMonitor();
    monitor_ = ownMonitor_.get();
  }
  return true;
}

void GuiApp::Start() {
  form_->FormCreate();
  view_->ShowCentred();
  TForm1* form = form_.get();
  // The monitor starts last, after the first listing and the show; a failure is only printed and
  // the window runs on.
  if (!monitor_->Start([form] { form->WMDeviceChange(); }, &monitorError_))
    std::fprintf(stderr, "%s: device changes are not followed (%s)\n", kAppTitle,
                 monitorError_.c_str());
}

void GuiApp::SignalArrived(int signal_number) {
  std::fprintf(stderr, "%s: %s came while the flash was driven; the window closes now\n", kAppTitle,
               session::HeldSignals::Name(signal_number));
  // ExitCode turns this into 128 + N, e.g. signal 15 gives 143; the close is queued until the
  // running handler returns.
  signalled_ = signal_number;
  view_->Close();
}

session::BackendSession* GuiApp::session() { return driver_ ? driver_->session() : nullptr; }

}  // namespace ktx::qt
