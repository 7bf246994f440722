#include "model_folder.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#ifndef DEHALFTONE_MODELS_FROM_BINDIR
#define DEHALFTONE_MODELS_FROM_BINDIR "../share/dehalftone/models"
#endif
#ifndef DEHALFTONE_MODELS_FROM_LIBDIR
#define DEHALFTONE_MODELS_FROM_LIBDIR "../share/dehalftone/models"
#endif

namespace {

// The build tree's copy of the models, relative to the folder of any of
// its programs and libraries (each is built one folder below the top).
constexpr const char *BUILD_TREE_MODELS = "../share/dehalftone/models";

std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string executablePath()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    return std::string(buffer, static_cast<size_t>(n));
}

// The real path of the shared library that holds this function, or empty
// when it is the executable itself (the static library linked into it).
std::string sharedLibraryPath()
{
    Dl_info info;
    link_map *map = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&sharedLibraryPath), &info, reinterpret_cast<void **>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0')
        return "";
    char *real = realpath(map->l_name, nullptr);
    if (real == nullptr)
        return "";
    std::string path(real);
    free(real);
    return path;
}

}  // namespace

std::vector<std::string> installedModelFolders()
{
    std::string library = sharedLibraryPath();
    std::string binary = library.empty() ? executablePath() : library;
    if (binary.empty())
        return {};
    std::filesystem::path folder = folderOf(binary);
    std::string installed =
        (folder / (library.empty() ? DEHALFTONE_MODELS_FROM_BINDIR : DEHALFTONE_MODELS_FROM_LIBDIR))
            .lexically_normal()
            .string();
    std::string buildTree = (folder / BUILD_TREE_MODELS).lexically_normal().string();
    if (buildTree == installed)
        return {installed};
    return {installed, buildTree};
}
