/*
 * Copies part of a data directory aside before a rewind and puts that copy back when the run
 * breaks off. kept_while_rewinding() judges one file by path, size and lsn; kept_files() applies
 * it to the whole tree for both saving and restoring, so both need the same lsn. The calls go in
 * order: save_files(), mark_run_started(), the run itself, then clear_run_mark(), or
 * finish_broken_off_run() when a mark is still there. That last one reads lsn back from the mark,
 * so it needs nothing from the process that began the run.
 */
#include "saved_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "touched_relations.hpp"

namespace keel_helper {

namespace fs = std::filesystem;

namespace {

// The kept files of a folder laid out as a data directory.
std::vector<fs::path> kept_files(const fs::path &root, uint64_t lsn, std::error_code *ec) {
    std::vector<fs::path> found;
    auto it = fs::recursive_directory_iterator(root, *ec);
    for (; !*ec && it != fs::recursive_directory_iterator(); it.increment(*ec)) {
        const fs::directory_entry &entry = *it;
        // A file that vanishes or cannot be measured is passed over through this separate code; an
        // error in walking the tree goes to *ec and ends the loop.
        std::error_code ignored;
        if (!entry.is_regular_file(ignored))
            continue;
        uint64_t size = entry.file_size(ignored);
        fs::path relative = entry.path().lexically_relative(root);
        if (!ignored && kept_while_rewinding(relative.string(), size, lsn))
            found.push_back(relative);
    }
    return found;
}

}  // namespace

void sync_file(const fs::path &path, std::error_code *ec) {
    int fd = open(path.c_str(), O_RDONLY);
    // errno is read before close(), which could overwrite it.
    if (fd < 0 || fsync(fd) != 0)
        *ec = std::error_code(errno, std::generic_category());
    if (fd >= 0)
        close(fd);
}

bool last_common_checkpoint(const std::string &output, uint64_t *lsn) {
    const char *marker = "rewinding from last common checkpoint at ";
    size_t at = output.find(marker);
    if (at == std::string::npos)
        return false;
    unsigned hi = 0, lo = 0;
    // The two halves are hexadecimal: "1/2000028" gives hi 1 and lo 0x2000028, joined to
    // 0x102000028.
    if (sscanf(output.c_str() + at + strlen(marker), "%X/%X", &hi, &lo) != 2)
        return false;
    *lsn = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
}

bool is_history_file_name(const std::string &name) {
    // The first character that is not an upper-case hexadecimal digit must be the dot at index 8,
    // which proves the eight before it are digits.
    return name.size() == 16 && name.compare(8, 8, ".history") == 0 &&
           name.find_first_not_of("0123456789ABCDEF") == 8;
}

bool segment_ends_after(const std::string &name, uint64_t size, uint64_t lsn) {
    if (name.size() != 24 || name.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return false;
    if (size == 0 || (size & (size - 1)) != 0)
        return false;  // not a whole segment (a partial or a broken copy)
    // The first eight digits, the timeline, play no part in the position. With 16 MB segments,
    // "000000010000000100000002" has log 1 and seg 2: it starts at 0x102000000 and ends at
    // 0x103000000, so it is not kept for an lsn of exactly 0x103000000.
    uint64_t log = std::stoull(name.substr(8, 8), nullptr, 16);
    uint64_t seg = std::stoull(name.substr(16, 8), nullptr, 16);
    uint64_t start = (log << 32) + seg * size;
    return start + size > lsn;
}

bool kept_while_rewinding(const std::string &relative, uint64_t size, uint64_t lsn) {
    size_t slash = relative.find('/');
    if (slash == std::string::npos)
        return false;
    std::string top = relative.substr(0, slash);
    std::string name = relative.substr(relative.rfind('/') + 1);
    if (top == "pg_keel" || top == "pg_tblspc")
        return false;
    if ((top == "base" || top == "global") && is_relation_file_name(name))
        return false;
    // Size and lsn count only for segments lying directly in pg_wal/. A file in a folder below it,
    // or one whose name is not 24 digits, such as a timeline history, falls through and is kept.
    if (top == "pg_wal" && relative.find('/', slash + 1) == std::string::npos &&
        name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        return segment_ends_after(name, size, lsn);
    return true;
}

bool save_files(const std::string &datadir, uint64_t lsn, const std::string &folder,
                std::string *error) {
    std::error_code ec;
    for (const fs::path &relative : kept_files(datadir, lsn, &ec)) {
        // copy_file() without an overwrite option fails when its target exists, so `folder` must
        // not already hold a copy of these files.
        fs::path to = fs::path(folder) / relative;
        fs::create_directories(to.parent_path(), ec);
        if (!ec)
            fs::copy_file(fs::path(datadir) / relative, to, ec);
        if (!ec)
            sync_file(to, &ec);
        if (ec)
            break;
    }
    if (ec)
        *error = "could not keep the node's files: " + ec.message();
    return !ec;
}

bool restore_files(const std::string &folder, const std::string &datadir, uint64_t lsn,
                   std::string *error) {
    std::error_code ec;
    // The list is made from the data directory as it is now, so it includes files the run created.
    // When the look into `folder` itself fails, the file is not taken for missing and stays.
    for (const fs::path &relative : kept_files(datadir, lsn, &ec)) {
        if (!fs::exists(fs::path(folder) / relative, ec) && !ec)
            fs::remove(fs::path(datadir) / relative, ec);
        if (ec)
            break;
    }
    // Saved files are kept whatever their size now: a segment may have
    // been cut short by the run.
    auto it = fs::recursive_directory_iterator(folder, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || ec)
            continue;
        fs::path to = fs::path(datadir) / it->path().lexically_relative(folder);
        fs::create_directories(to.parent_path(), ec);
        if (!ec)
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        if (ec)
            break;
    }
    if (ec)
        *error = "could not put the node's files back: " + ec.message();
    return !ec;
}

namespace {

// The mark lies next to the folder, not in it ("/x/kept" has "/x/kept.started"), because
// restore_files() would copy anything inside into the data directory.
std::string mark_path(const std::string &folder) { return folder + ".started"; }

}  // namespace

bool mark_run_started(const std::string &folder, uint64_t lsn, std::string *error) {
    const std::string path = mark_path(folder);
    char text[32];
    // The largest 64-bit number has 20 digits; with the newline and the ending zero that makes 22
    // bytes, within the 32 of the buffer.
    int len = snprintf(text, sizeof text, "%" PRIu64 "\n", lsn);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    // Saved before close(), so that the message names the failure of open, write or fsync.
    int saved_errno = errno;
    if (fd >= 0)
        close(fd);
    if (!ok)
        *error = "could not mark the rewind's start: " + std::string(strerror(saved_errno));
    return ok;
}

bool run_marked(const std::string &folder) {
    struct stat st{};
    return stat(mark_path(folder).c_str(), &st) == 0;
}

bool clear_run_mark(const std::string &folder, std::string *error) {
    // A mark that is already gone counts as removed, so the call can be repeated.
    if (unlink(mark_path(folder).c_str()) == 0 || errno == ENOENT)
        return true;
    *error = "could not remove " + mark_path(folder) + ": " + strerror(errno);
    return false;
}

int finish_broken_off_run(const std::string &folder, const std::string &datadir,
                          std::string *error) {
    const std::string path = mark_path(folder);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    uint64_t lsn = 0;
    FILE *f = fopen(path.c_str(), "r");
    bool read = f != nullptr && fscanf(f, "%" SCNu64, &lsn) == 1;
    if (f != nullptr)
        fclose(f);
    // Without the lsn the set of kept files is unknown, so this returns before anything in the
    // data directory is touched.
    if (!read) {
        *error = "could not read " + path;
        return -1;
    }
    // File times come from a coarser clock than the mark's: a second of
    // margin (a file written just before is only fetched once more).
    timespec since = st.st_mtim;
    since.tv_sec -= 1;
    // The mark is removed last. If this stops halfway, the next call does both steps again, which
    // does no harm: copying overwrites and removed relations are simply no longer found.
    if (!restore_files(folder, datadir, lsn, error) ||
        remove_relations_touched_since(datadir, since, error) < 0)
        return -1;
    return clear_run_mark(folder, error) ? 1 : -1;
}

}  // namespace keel_helper
