// How the core takes a path apart and puts one together, for a front end
// that must agree with it on which folder a file is in.
#pragma once

#include <string>
#include <string_view>

namespace filecrypt {

// "d/x" -> {"d", "x"}; "x" -> {".", "x"}; "/x" -> {"/", "x"}; "d/" -> {"d", ""}.
struct path_parts {
    std::string folder;
    std::string name;
};
path_parts split_path(const std::string& path);

// `name` in `folder`: "/" and "x" give "/x", "d" and "x" give "d/x".
std::string joined_path(const std::string& folder, std::string_view name);

}  // namespace filecrypt
