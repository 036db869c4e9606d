/*
 * Finds relation files by their names and deletes those modified since a given time.
 * remove_relations_touched_since() walks the three trees that hold relations and removes a file
 * when both is_relation_file_name() and changed_since() say yes; the name test is also used when
 * choosing which other files to keep.
 */
#include "touched_relations.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>

namespace keel_helper {

namespace fs = std::filesystem;

namespace {

// Tests the half-open range from `from` up to `to`. An empty range is false, which turns down
// names such as "16384." and "_fsm".
bool all_digits(const std::string &s, size_t from, size_t to) {
    if (from >= to)
        return false;
    for (size_t i = from; i < to; i++)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// A file exactly as old as `since` counts as changed. One that cannot be looked at counts as
// unchanged and is left alone.
bool changed_since(const fs::path &file, const timespec &since) {
    struct stat st{};
    if (lstat(file.c_str(), &st) != 0)
        return false;
    const timespec &m = st.st_mtim;
    return m.tv_sec > since.tv_sec || (m.tv_sec == since.tv_sec && m.tv_nsec >= since.tv_nsec);
}

}  // namespace

// The name is taken apart from its end. For "16384_vm.2" the dot at 8 must be followed by digits
// and moves `end` to 8, the fork "vm" moves it to 5, and "16384" is left to be all digits.
// "pg_filenode.map" fails at the dot, "t3_16384" at the fork.
bool is_relation_file_name(const std::string &name) {
    size_t end = name.size();
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        if (!all_digits(name, dot + 1, end))
            return false;
        end = dot;
    }
    size_t underscore = name.find('_');
    if (underscore != std::string::npos && underscore < end) {
        std::string fork = name.substr(underscore + 1, end - underscore - 1);
        if (fork != "fsm" && fork != "vm" && fork != "init")
            return false;
        end = underscore;
    }
    return all_digits(name, 0, end);
}

int remove_relations_touched_since(const std::string &datadir, const timespec &since,
                                   std::string *error) {
    int removed = 0;
    std::error_code ec;
    // pg_tblspc/ holds links to the tablespaces' folders: followed.
    for (const char *top : {"base", "global", "pg_tblspc"}) {
        fs::path root = fs::path(datadir) / top;
        if (!fs::exists(root, ec))
            continue;
        auto it = fs::recursive_directory_iterator(
            root, fs::directory_options::follow_directory_symlink, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::directory_entry &entry = *it;
            if (!entry.is_regular_file(ec) || ec)
                continue;
            if (!is_relation_file_name(entry.path().filename()) ||
                !changed_since(entry.path(), since))
                continue;
            // remove() also returns false, with no error, for a file that is already gone; only a
            // real error stops the walk.
            if (!fs::remove(entry.path(), ec) && ec)
                break;
            removed++;
        }
        if (ec) {
            *error = "could not clear " + root.string() + ": " + ec.message();
            return -1;
        }
    }
    return removed;
}

}  // namespace keel_helper
