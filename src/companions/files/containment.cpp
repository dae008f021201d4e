/*
 * Compares two normalised paths component by component, so with /a/b as the folder, /a/b/c is
 * inside while /a/bc is not.
 */
#include "companions/files/containment.hpp"

#include <filesystem>
#include <system_error>

namespace vellumir {

namespace fs = std::filesystem;

bool path_is_inside(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty()) return false;
    std::error_code ec;
    const auto normal = [&](const std::string& p) {
        const fs::path absolute = fs::absolute(fs::path(p), ec);
        // An empty path marks a failure here; the check after both calls turns it into false, so a
        // path that cannot be made absolute is refused.
        if (ec) return fs::path();
        const fs::path resolved = fs::weakly_canonical(absolute, ec);
        return (ec ? absolute : resolved).lexically_normal();
    };
    const fs::path base = normal(folder);
    const fs::path target = normal(path);
    if (base.empty() || target.empty()) return false;
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
        if (b->empty()) break;  // a trailing separator of the folder
        if (t == target.end() || *b != *t) return false;
    }
    return true;
}

}  // namespace vellumir
