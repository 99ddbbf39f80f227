#pragma once
// The one way a folder and a file name are joined into a path.  An empty
// folder is the working folder: the name alone, never "/" + name (which
// would put the file at the root of the file system).  A folder that
// already ends in "/" gets no second one.

#include <string>
#include <string_view>

namespace ko {

inline std::string path_in(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    if (!dir.empty() && dir.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

} // namespace ko
