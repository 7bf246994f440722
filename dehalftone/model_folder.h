// Where the shipped models lie: beside whatever binary holds this code, so
// that an installation works under any prefix and can be moved whole.
#pragma once

#include <string>
#include <vector>

// The models folder of the installed layout, reached from the folder of
// the executable or shared library that holds this code: the executable's
// path relative to the install's bin/ folder, a shared library's relative
// to lib/. Then the build tree's share/dehalftone/models, one folder up
// from any of the build's programs and libraries, for uninstalled runs.
// No absolute path is built in. Empty when the binary cannot be found.
std::vector<std::string> installedModelFolders();
