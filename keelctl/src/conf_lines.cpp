// Line editing of postgresql.conf-style files.
#include "conf_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace keelctl {

namespace {

// Strips spaces inside quotes and comments as well, so the result suits matching a line but not
// writing it back. "port = 5432 # main\n" becomes "port=5432#main".
std::string without_whitespace(const std::string &line) {
    std::string out;
    for (char c : line)
        if (!isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

// The value of a live line of this setting, or nothing.
std::optional<std::string> live_value(const std::string &line, const std::string &name) {
    std::string bare = without_whitespace(line);
    if (bare.empty() || bare[0] == '#')
        return std::nullopt;
    // With the "=" in the prefix, a search for "port" gives "5432" for "port=5432" but does not
    // match "port_name=x".
    std::string prefix = name + "=";
    if (bare.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return bare.substr(prefix.size());
}

std::string without_line_end(const std::string &line) {
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace

// The scan runs to the end without stopping at the first match, so a later line overrides an
// earlier one, as PostgreSQL itself resolves duplicates.
std::optional<std::string> keelctl_find_setting(const Lines &lines, const std::string &name) {
    std::optional<std::string> found;
    for (const std::string &line : lines) {
        std::optional<std::string> value = live_value(line, name);
        if (!value)
            continue;
        // The comment has to go before the quotes are looked at: in "'replica'#note" the last
        // character is not yet a quote.
        size_t hash = value->find('#');
        if (hash != std::string::npos)
            value->erase(hash);
        // The size test keeps a lone quote from counting as both ends. "''" yields an empty
        // string, which differs from the nullopt of a setting that is not there.
        if (value->size() >= 2 && value->front() == '\'' && value->back() == '\'')
            *value = value->substr(1, value->size() - 2);
        found = value;
    }
    return found;
}

void keelctl_set_setting(Lines &lines, const std::string &name, const std::string &value) {
    std::string text = name + " = " + value + "\n";
    std::string prefix = name + " = ";
    // The index is tested before it is decremented, so an empty list ends at once without the
    // unsigned value being used after it wraps.
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i] == text)
            return;
        // The match is byte for byte at the start of the line, so a commented "#port = 5432" stays
        // as it is. An equal last line that lacks its newline fails the test above but lands here,
        // and is rewritten with one.
        if (lines[i].compare(0, prefix.size(), prefix) == 0) {
            lines[i] = text;
            return;
        }
    }
    // An unfinished last line needs its newline first, or "a = 1" and "b = 2" would run together
    // as "a = 1b = 2".
    if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n')
        lines.back() += '\n';
    lines.push_back(text);
}

bool keelctl_comment_out(Lines &lines, const std::string &name, const std::string &message) {
    bool found = false;
    for (std::string &line : lines) {
        if (!live_value(line, name))
            continue;
        // Both comment lines go into one element, so the element count stays the same. A repeated
        // call skips it because it now starts with "#". The message must be a single line, since
        // "# " is put only before its start.
        line = "# " + message + "\n# " + without_line_end(line) + "\n";
        found = true;
    }
    return found;
}

// The comparison is exact apart from line ends: a line with different spacing counts as a new one.
// A blank line is added ahead of the new line.
void keelctl_add_line(Lines &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (without_line_end(l) == line)
            return;
    if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n')
        lines.back() += '\n';
    lines.push_back("\n");
    lines.push_back(line + "\n");
}

// Joining the pieces gives the text back exactly, which the writer relies on. "a\nb" gives "a\n"
// and "b"; empty text gives no lines.
Lines split_lines(const std::string &text) {
    Lines lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

// The caller's lines are replaced only after the file was opened; if that fails they keep their
// old content.
bool keelctl_read_lines(const std::string &path, Lines &lines) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "could not open file \"%s\" for reading: '%s'\n", path.c_str(),
                strerror(errno));
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    lines = split_lines(text);
    return true;
}

bool keelctl_write_lines(const std::string &path, unsigned mode, const Lines &lines) {
    // The old content is gone as soon as this succeeds, so the lines must hold the whole file. The
    // mode counts only when the file is created, and the umask is applied to it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        fprintf(stderr, "could not open file \"%s\" for writing: '%s'\n", path.c_str(),
                strerror(errno));
        return false;
    }
    std::string text;
    for (const std::string &l : lines)
        text += l;
    size_t done = 0;
    // One write may take fewer bytes than asked, so the loop continues from the count already
    // written and retries after a signal.
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is reported as a full disk.
        if (w <= 0) {
            fprintf(stderr, "could not write file \"%s\": '%s'\n", path.c_str(),
                    strerror(w < 0 ? errno : ENOSPC));
            close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (close(fd) != 0) {
        fprintf(stderr, "could not close file \"%s\": '%s'\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

}  // namespace keelctl
