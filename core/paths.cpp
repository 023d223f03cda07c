/*
 * Splits a path at its last slash into folder and name, and joins such a pair again.
 */
#include <filecrypt/paths.hpp>

namespace filecrypt {

path_parts split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // "/a" gives "/" and "a"; cutting before the slash would leave an empty folder.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joined_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path != "/") path += '/';
    return path += name;
}

}  // namespace filecrypt
