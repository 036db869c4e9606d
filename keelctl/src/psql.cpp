// psql runs: fixed options, the statement as one argument (or on standard
// input), errors stop the run so that a failed statement is a failed run.
#include "psql.hpp"

#include <cstring>

#include "password.hpp"
#include "process.hpp"
#include "programs.hpp"

namespace keelctl {

namespace {

// Builds psql command lines and runs them through run_program. psql_run makes the arguments the
// three running functions share; these add the statement as --command or attach it as standard
// input. finished reduces the outcome to 0 or 1 and adds the password file hint for the
// replication user. keelctl_show builds on the capturing variant and exits on failure.
ProgramRun psql_run(const Context &ctx, const PsqlTarget &to, bool table_output) {
    ProgramRun run;
    run.args = {find_program(ctx, "psql"), "--no-psqlrc", "--quiet", "--no-password",
                "--set=ON_ERROR_STOP=1",   "--host",      to.host,   "--port",
                std::to_string(to.port),   "--dbname",    to.dbname};
    if (to.as_replication_user)
        run.args.push_back(std::string("--username=") + kReplicationUser);
    if (!table_output) {
        run.args.push_back("--tuples-only");
        run.args.push_back("--no-align");
    }
    return run;
}

int finished(const Context &ctx, const PsqlTarget &to, const RunResult &r) {
    if (r.status != 0 && to.as_replication_user)
        note_password_file(ctx);
    return r.status == 0 ? 0 : 1;
}

}  // namespace

int keelctl_psql(const Context &ctx, const PsqlTarget &to, const std::string &sql,
                 bool table_output) {
    ProgramRun run = psql_run(ctx, to, table_output);
    run.args.push_back("--command");
    run.args.push_back(sql);
    return finished(ctx, to, run_program(run));
}

int keelctl_psql(const Context &ctx, const PsqlTarget &to, const std::string &sql,
                 std::string &result, int size) {
    // Must precede the casts below: a negative size would become a huge size_t, and for 0 the size
    // - 1 would wrap.
    if (size <= 0) {
        note("%s: result size (%d) should be positive\n", ctx.progname.c_str(), size);
        return 1;
    }
    ProgramRun run = psql_run(ctx, to, false);
    run.args.push_back("--command");
    run.args.push_back(sql);
    run.capture = true;
    RunResult r = run_program(run);
    // Tested before the exit status, since psql may end with 0 although its output was read only
    // in part.
    if (r.read_errno != 0) {
        note("%s: failed to read pipe for psql query \"%s\" with error '%s'\n",
             ctx.progname.c_str(), sql.c_str(), strerror(r.read_errno));
        return 1;
    }
    if (finished(ctx, to, r) != 0)
        return 1;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r'))
        r.output.pop_back();
    // One byte is kept back as for a terminating zero: with size 8, seven bytes pass and eight are
    // refused. `result` is left untouched on failure.
    if (r.output.size() >= static_cast<size_t>(size)) {
        note(
            "%s: query result with size %d may be truncated while being copied. "
            "Check src and dst: \"%s\", \"%s\"\n",
            ctx.progname.c_str(), static_cast<int>(r.output.size()), r.output.c_str(),
            r.output.substr(0, static_cast<size_t>(size) - 1).c_str());
        return 1;
    }
    result = r.output;
    return 0;
}

int keelctl_psql_stdin(const Context &ctx, const PsqlTarget &to, const std::string &script) {
    ProgramRun run = psql_run(ctx, to, false);
    // Only the address is stored; `script` outlives the run because run_program returns after the
    // child has ended.
    run.input = &script;
    return finished(ctx, to, run_program(run));
}

std::string keelctl_show(const Context &ctx, const PsqlTarget &leader, const char *name, int size) {
    std::string value;
    if (keelctl_psql(ctx, leader, std::string("SHOW ") + name, value, size) != 0)
        fail("%s: getting GUC '%s' failed\n", ctx.progname.c_str(), name);
    return value;
}

}  // namespace keelctl
