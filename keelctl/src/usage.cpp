// --help and --version.
#include <cstdio>
#include <cstdlib>

#include "keelctl.hpp"

namespace keelctl {

// Prints the help text and the version line on standard output. The help goes from the synopsis of
// each command to the options, grouped by the command that takes them, and is plain text kept by
// hand, so an option that is added or renamed has to be changed in both places. Program name and
// default port are the parts filled in at run time.
void print_usage(const Context &ctx) {
    const char *p = ctx.progname.c_str();
    const char *pgport = getenv("PGPORT");
    // The indent is fixed, while the first line of a synopsis shifts with the length of the
    // program name.
    const char *indent = "                    ";
    printf("%s is a utility for managing Keel cluster nodes.\n\n", p);
    printf("Usage:\n");
    printf("  %s --help\n", p);
    printf("  %s --version\n", p);
    printf("  %s init       --host=HOST --pgdata=DATADIR --keel-node-id=NODEID --nquorum=NQUORUM\n",
           p);
    // The commas separate the output lines; without one the compiler would join two neighbouring
    // literals into a single line.
    for (const char *line :
         {"[--port=PORT] [--keel-port=KEELPORT] [--convert]", "[--allow-unsafe-configuration]",
          "[--enable-wendrel]", "[--use-ssl]", "[--minnodes=MINNODES] [--magic-file=MAGICFILE]",
          "[--options=OPTIONS] [--sync-standbys=NUM [--sync-standbys-min=NUM]]"})
        printf("%s%s\n", indent, line);
    printf("  %s add        --host=HOST --pgdata=DATADIR --keel-node-id=NODEID\n", p);
    // Braces mark a choice that must be made, square brackets what may be left out.
    for (const char *line :
         {"{--use-leader=CONNINFO | --magic-string=MAGIC | --magic-file=MAGICFILE}",
          "[--port=PORT] [--keel-port=KEELPORT]",
          "[--backup-method=METHOD] [--backup-options=BACKUPOPTIONS]",
          "[--convert-standby] [--mode=MODE] [--referee-with-postgres-db]"})
        printf("%s%s\n", indent, line);
    printf(
        "  %s status    {--host=HOST --port=PORT | --magic-string=MAGIC | "
        "--magic-file=MAGICFILE}\n",
        p);

    printf("\nCommon options:\n");
    printf("  -V, --version          print version information, then exit\n");
    // -h stands for --host, so help has -? as its short form.
    printf("  -?, --help             show this help, then exit\n");

    printf("\nOptions for init or add:\n");
    // $PGDATA is printed as it stands; the environment is consulted for the default port alone.
    printf("  -D, --pgdata=DATADIR   location of the database storage area [$PGDATA]\n");
    // Descriptions start at column 25. This option is 27 columns wide with its indent, so its
    // description moves to the next line.
    printf("  -I, --keel-node-id=NODEID\n                         unique identifier of the node\n");
    printf("  -h, --host=HOST        address for incoming connections to this node\n");
    printf(
        "  -P, --keel-port=KEELPORT\n                         control channel port [$KEEL_PORT]\n");
    // With PGPORT=6000 in the environment this shows "(default: 6000)".
    printf("  -p, --port=PORT        port for incoming connections (default: %s)\n",
           pgport ? pgport : "5432");
    printf(
        "\nIf the PORT is not specified, then it will be taken from DATADIR/postgresql.conf\n"
        "or set to default.\n");
    // By this rule a PORT of 5432 goes with a KEELPORT of 5433.
    printf(
        "If the KEELPORT is not specified, then it will be taken from DATADIR/postgresql.conf\n"
        "or set to PORT + 1.\n");

    printf("\nOptions for init:\n");
    printf("  -C, --convert          turn an existing primary into the leader\n");
    // -f is described again under add and status, because there the file is read, not written.
    printf(
        "  -f, --magic-file=MAGICFILE\n                         output file for the magic "
        "string\n");
    printf(
        "  -M, --minnodes=MINNODES\n                         minimal number of working nodes "
        "(default: NQUORUM)\n");
    printf("  -N, --nquorum=NQUORUM  quorum size\n");
    printf("  -Y, --sync-standbys=NUM\n                         number of synchronous standbys\n");
    printf(
        "  -y, --sync-standbys-min=NUM\n                         minimal number of synchronous "
        "standbys\n");
    printf("  -x, --enable-wendrel   set up the default wendrel configuration\n");
    printf("  -S, --use-ssl          encrypt the control protocol\n");
    // Without a short form, six blanks keep the long name in line with the others.
    printf(
        "      --allow-unsafe-configuration\n                         allow unsafe "
        "configurations\n");
    printf("  -o, --options=OPTIONS  options for initdb\n");
    // The role name is spelled out in the text, so renaming the role means editing it here as
    // well.
    printf(
        "\nDuring init the 'keel_replication_user' role is created.\nIt is used by other "
        "commands.\n");

    printf("\nOptions for add:\n");
    // Case matters in the short forms: -c converts a standby here and -C a primary in init; -m and
    // -M, -s and -S, -o and -O differ likewise.
    printf("  -c, --convert-standby  turn an existing standby into a follower\n");
    printf(
        "  -f, --magic-file=MAGICFILE\n                         input file with the leader's magic "
        "string\n");
    // The example keeps its quotes because the blanks would otherwise split the string into
    // several shell arguments.
    printf(
        "  -l, --use-leader=CONNINFO\n                         leader connection string, e.g.\n"
        "                         \"host=LEADER_HOST port=LEADER_PG_PORT "
        "keel-port=LEADER_KEEL_PORT\"\n");
    printf(
        "  -m, --backup-method=METHOD\n                         backup program: pg_basebackup "
        "(default) or pg_crvbackup\n");
    printf(
        "  -O, --backup-options=BACKUPOPTIONS\n                         options for the backup "
        "program\n");
    printf("  -s, --magic-string=MAGIC\n                         the leader's magic string\n");
    printf(
        "  -r, --mode=MODE        regular (usual follower), referee or referee_with_wal\n"
        "                         (default: regular)\n");
    printf(
        "  -R, --referee-with-postgres-db\n                         copy and apply database "
        "postgres if possible (referee modes only)\n");

    printf("\nOptions for status:\n");
    printf(
        "  -f, --magic-file=MAGICFILE\n                         input file with the node's magic "
        "string\n                         (one a line: each asked in turn until one answers)\n");
    printf("  -h, --host=HOST        node address\n");
    printf("  -p, --port=PORT        node port\n");
    printf("  -s, --magic-string=MAGIC\n                         the node's magic string\n");

    printf("\nReport problems to the administrators of this cluster suite.\n");
    printf("Home page: the suite's README.md\n");
}

void print_version(const Context &ctx) {
    // For a program name of keelctl this gives "keelctl (PostgreSQL) 1.5 (no git hash)".
    printf("%s (%s) %s %s\n", ctx.progname.c_str(), "PostgreSQL", "1.5", "(no git hash)");
}

}  // namespace keelctl
