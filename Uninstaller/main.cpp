// The uninstaller: a windowed application; everything happens in its main
// interface file's controller.
#include "AppKit/AppKit.h"

int main(int argc, char* argv[]) { return NSApplicationMain(argc, argv); }
