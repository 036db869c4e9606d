// Program look-up: beside keelctl, same version, each path found once.
#include "programs.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>

#include "process.hpp"

namespace keelctl {

// Locates server programs in the folder of the running executable, read from Linux's
// /proc/self/exe link, and accepts one after its -V output matches. find_program remembers
// accepted paths, so a name is checked once per process.
std::string own_directory() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return self.parent_path().string();
}

const std::string &find_program(const Context &ctx, const char *name) {
    static std::map<std::string, std::string> found;
    auto it = found.find(name);
    if (it != found.end())
        return it->second;

    std::string dir = own_directory();
    std::string path = dir + "/" + name;
    // An empty folder would turn the path into "/psql", so it counts as not found.
    if (dir.empty() || access(path.c_str(), X_OK) != 0)
        fail("program \"%s\" is needed by %s but was not found in the same directory as \"%s\"\n",
             name, ctx.progname.c_str(), ctx.self_path.c_str());
    ProgramRun run;
    run.args = {path, "-V"};
    run.capture = true;
    RunResult r = run_program(run);
    std::string expected = std::string(name) + " (PostgreSQL) " KEELCTL_PG_VERSION "\n";
    if (r.status != 0 || r.output != expected)
        fail("program \"%s\" was found by \"%s\" but was not the same version as %s\n", name,
             ctx.self_path.c_str(), ctx.progname.c_str());
    // Later insertions do not move the entries of a std::map, so references handed out earlier
    // stay valid.
    return found.emplace(name, path).first->second;
}

}  // namespace keelctl
