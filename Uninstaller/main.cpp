// The uninstaller: a windowed application; everything happens in its main
// interface file's controller.
//
// Before the window: --help and --version answer without a display and end; an option
// that neither this program nor Qt knows ends with status 2; and with no display to
// show the window on, one plain sentence says what to do instead of Qt's abort.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "AppKit/AppKit.h"
#include "TarnwickCommandLine.h"

namespace {

const char* const kName = "Uninstaller";
const char* const kUsage =
    "usage: Uninstaller [--help] [--version] [QT-OPTION...]\n"
    "Removes HXBSkypePlugIn from this computer: shows a window that asks first, then removes the\n"
    "login item of the agent and, with administrator rights (polkit), the installed files. Started\n"
    "from the desktop's menu entry \"Uninstall HXBSkypePlugIn\" or from a terminal of a desktop session.\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "Qt's own options work too, for example -platform xcb, -display :0, -style fusion, -reverse.\n"
    "See Uninstaller(1).\n";

// The options that Qt's application reads from the command line (QGuiApplication,
// QApplication and the X11 platform), read with getopt_long_only: each may be written with
// one dash or two, and one that takes a value as "-name value" or "-name=value".
enum : int { kQtOption = 1000, kQtPlatform };
constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"platform", required_argument, nullptr, kQtPlatform},
    {"platformpluginpath", required_argument, nullptr, kQtOption},
    {"platformtheme", required_argument, nullptr, kQtOption},
    {"plugin", required_argument, nullptr, kQtOption},
    {"qwindowgeometry", required_argument, nullptr, kQtOption},
    {"qwindowicon", required_argument, nullptr, kQtOption},
    {"qwindowtitle", required_argument, nullptr, kQtOption},
    {"geometry", required_argument, nullptr, kQtOption},
    {"title", required_argument, nullptr, kQtOption},
    {"icon", required_argument, nullptr, kQtOption},
    {"display", required_argument, nullptr, kQtOption},
    {"name", required_argument, nullptr, kQtOption},
    {"session", required_argument, nullptr, kQtOption},
    {"style", required_argument, nullptr, kQtOption},
    {"stylesheet", required_argument, nullptr, kQtOption},
    {"visual", required_argument, nullptr, kQtOption},
    {"qmljsdebugger", optional_argument, nullptr, kQtOption},
    {"reverse", no_argument, nullptr, kQtOption},
    {"widgetcount", no_argument, nullptr, kQtOption},
    {"nograb", no_argument, nullptr, kQtOption},
    {"dograb", no_argument, nullptr, kQtOption},
    {"sync", no_argument, nullptr, kQtOption},
    {"testability", no_argument, nullptr, kQtOption},
    {"cmap", no_argument, nullptr, kQtOption},
    {nullptr, 0, nullptr, 0}};

bool hasText(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// Whether an X server listens for a local display (":N" or ":N.S"), on its abstract or its
// file socket, as Xlib connects. A remote display, or one not written so, is left to Qt.
bool localDisplayAnswers(std::string_view display) {
  if (display.empty() || display[0] != ':') return true;
  const std::string number(display.substr(1, display.find('.') - 1));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name begins with a zero byte
    path.copy(address.sun_path + offset, sizeof address.sun_path - offset - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  bool platformNamed = hasText("QT_QPA_PLATFORM");
  // getopt reorders what it reads: it reads a copy, and Qt gets the arguments as given.
  std::vector<char*> args(argv, argv + argc);
  opterr = 0;
  for (int c; (c = getopt_long_only(argc, args.data(), ":hV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': return tarnwick::cli::help(kUsage);
      case 'V': return tarnwick::cli::version(kName);
      case kQtPlatform: platformNamed = true; break;
      case kQtOption: break;
      default: return tarnwick::cli::badOption(kName, c, args.data());
    }
  }
  if (!platformNamed && !hasText("DISPLAY") && !hasText("WAYLAND_DISPLAY")) {
    std::fputs("Uninstaller: no display to show the window on: start it from your desktop session (its menu "
               "entry \"Uninstall HXBSkypePlugIn\"), or set DISPLAY or WAYLAND_DISPLAY\n",
               stderr);
    return 1;
  }
  if (!platformNamed && !hasText("WAYLAND_DISPLAY") && !localDisplayAnswers(std::getenv("DISPLAY"))) {
    std::fprintf(stderr,
                 "Uninstaller: no X server answers on the display %s: start it from your desktop session, or set "
                 "DISPLAY to a display that runs\n",
                 std::getenv("DISPLAY"));
    return 1;
  }
  return NSApplicationMain(argc, argv);
}
