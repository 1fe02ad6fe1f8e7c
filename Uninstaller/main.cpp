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

struct QtOption {
  const char* name;
  bool takesValue;
};

// The options that Qt's application reads from the command line (QGuiApplication,
// QApplication and the X11 platform); each may be written with one dash or two, and one
// that takes a value as "-name value" or "-name=value".
constexpr QtOption kQtOptions[] = {
    {"platform", true},   {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},   {"qwindowtitle", true},  {"geometry", true},
    {"title", true},      {"icon", true},               {"display", true},       {"name", true},
    {"session", true},    {"style", true},              {"stylesheet", true},    {"visual", true},
    {"qmljsdebugger", false}, {"reverse", false},       {"widgetcount", false},  {"nograb", false},
    {"dograb", false},    {"sync", false},              {"testability", false},  {"cmap", false},
};

const QtOption* qtOption(std::string_view name) {
  for (const QtOption& o : kQtOptions)
    if (name == o.name) return &o;
  return nullptr;
}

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
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // not an option: left to the program, which ignores it
    if (arg == "--help" || arg == "-h") return tarnwick::cli::help(kUsage);
    if (arg == "--version") return tarnwick::cli::version(kName);
    std::string_view name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    const bool hasValue = name.find('=') != std::string_view::npos;
    name = name.substr(0, name.find('='));
    const QtOption* option = qtOption(name);
    if (!option) return tarnwick::cli::badUsage(kName, "unknown option " + std::string(arg));
    if (option->takesValue && !hasValue) {
      if (i + 1 >= argc) return tarnwick::cli::badUsage(kName, std::string(arg) + " needs a value");
      ++i;
    }
    platformNamed = platformNamed || name == "platform";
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
