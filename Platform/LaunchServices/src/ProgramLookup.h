// Finds the program that a login item starts: the executable of an application
// bundle or an executable file, and the name it is shown by.
#pragma once

#include <string>

#include "Result.h"

namespace tw::ls {

struct Program {
  std::string name;
  std::string executable;
};

// The executable of the application at `path` and its display name: a bundle's
// single executable in Contents/MacOS (the one named like the bundle when there
// are several), or `path` itself when it is an executable file.
Result<Program> findProgram(const std::string& path);

}  // namespace tw::ls
