// The node's files, but for its relations, kept while pg_rewind runs.
// pg_rewind overwrites whole every file it does not see as a relation (the
// transaction status, pg_logical/, the timeline histories) and the node's
// WAL segments that its source also has, from the last common checkpoint
// on, and at its end removes what the source lacks.  A run that breaks off
// leaves those half-written: the server could not start from them, and a
// second run could not read the node's WAL to find the blocks it changed.
// They are copied aside first and made again exactly as they were after a
// failed run.  Top-level files and pg_keel/ are kept apart (KeptFiles);
// relation files are dealt with by touched_relations.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace keel_helper {

// The position of "rewinding from last common checkpoint at X/Y" in
// pg_rewind's output; false when it is not there.
bool last_common_checkpoint(const std::string &pg_rewind_output, uint64_t *lsn);

// "00000002.history" and the like.
bool is_history_file_name(const std::string &name);

// True when the WAL segment file `name` (24 hexadecimal digits) of `size`
// bytes ends after `lsn`; false for any other name.
bool segment_ends_after(const std::string &name, uint64_t size, uint64_t lsn);

// Whether a file at `relative` (to the data directory) is kept: not at the
// top level, not in pg_keel/ or pg_tblspc/, not a relation file of base/ or
// global/, and, in pg_wal/, not a segment that ends by `lsn`.
bool kept_while_rewinding(const std::string &relative, uint64_t size, uint64_t lsn);

// fsyncs a file; sets *ec when it cannot.
void sync_file(const std::filesystem::path &path, std::error_code *ec);

// Copies the kept files of DATADIR into `folder`, each fsynced.
bool save_files(const std::string &datadir, uint64_t lsn, const std::string &folder,
                std::string *error);

// Makes the kept files of DATADIR what `folder` holds: those it lacks are
// removed, the others copied back.
bool restore_files(const std::string &folder, const std::string &datadir, uint64_t lsn,
                   std::string *error);

// The mark, beside `folder`, that its copy is whole and pg_rewind may have
// begun to write: it holds `lsn`, and its time is the run's start.  A
// helper killed before the mark leaves the node as it was.
bool mark_run_started(const std::string &folder, uint64_t lsn, std::string *error);

// Whether `folder` is marked; the mark's removal (false on error).
bool run_marked(const std::string &folder);
bool clear_run_mark(const std::string &folder, std::string *error);

// When `folder` is marked, puts back its copy (restore_files), removes the
// relation files changed since the mark (touched_relations.hpp), then the
// mark.  Returns 1 when it did, 0 when there was no mark, -1 on error (the
// mark stays, so that the next helper tries again).
int finish_broken_off_run(const std::string &folder, const std::string &datadir,
                          std::string *error);

}  // namespace keel_helper
