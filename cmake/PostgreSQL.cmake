# Locates PostgreSQL 17's server development files through pg_config: the
# one given with -DPG_CONFIG=/path/to/pg_config, else the first found.
# Include folders, install folders and code-generation flags all come from it.
find_program(PG_CONFIG pg_config PATHS /usr/lib/postgresql/17/bin REQUIRED)

function(_crv_pg_config out flag)
  execute_process(COMMAND ${PG_CONFIG} ${flag} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

_crv_pg_config(PG_VERSION_STRING --version)
_crv_pg_config(PG_INCLUDEDIR_SERVER --includedir-server)
_crv_pg_config(PG_INCLUDEDIR --includedir)
_crv_pg_config(PG_PKGLIBDIR --pkglibdir)
_crv_pg_config(PG_LIBDIR --libdir)
_crv_pg_config(PG_SHAREDIR --sharedir)
_crv_pg_config(PG_BINDIR --bindir)
_crv_pg_config(PG_CFLAGS --cflags)
_crv_pg_config(PG_CFLAGS_SL --cflags_sl)

if(NOT PG_VERSION_STRING MATCHES "PostgreSQL 17")
  message(FATAL_ERROR "PostgreSQL 17 is required, found ${PG_VERSION_STRING}")
endif()
message(STATUS "Found ${PG_VERSION_STRING} (${PG_INCLUDEDIR_SERVER}) through ${PG_CONFIG}")

# The code-generation flags the server was built with (-fwrapv and
# -fno-strict-aliasing above all: the server's headers and inline functions
# rely on them).  Only -f and -m flags are taken: warnings, debug and
# optimisation levels are the project's own, and some of the server's
# warnings are C-only.
separate_arguments(_crv_pg_flags UNIX_COMMAND "${PG_CFLAGS} ${PG_CFLAGS_SL}")
set(PG_CODEGEN_FLAGS "")
foreach(flag IN LISTS _crv_pg_flags)
  if(flag MATCHES "^-[fm]" AND NOT flag IN_LIST PG_CODEGEN_FLAGS)
    list(APPEND PG_CODEGEN_FLAGS ${flag})
  endif()
endforeach()
# Stack-clash protection as well: coroutine stacks lie side by side.
foreach(required -fwrapv -fno-strict-aliasing -fstack-clash-protection)
  if(NOT required IN_LIST PG_CODEGEN_FLAGS)
    list(APPEND PG_CODEGEN_FLAGS ${required})
  endif()
endforeach()
message(STATUS "Server code-generation flags: ${PG_CODEGEN_FLAGS}")

# Server headers are included as system headers: their own warnings are not ours.
add_library(pg_server INTERFACE)
target_include_directories(pg_server SYSTEM INTERFACE ${PG_INCLUDEDIR_SERVER})
target_compile_definitions(pg_server INTERFACE _GNU_SOURCE)

# Frontend libraries for programs (libpq, libpgcommon, libpgport).
add_library(pg_frontend INTERFACE)
target_include_directories(pg_frontend SYSTEM INTERFACE ${PG_INCLUDEDIR} ${PG_INCLUDEDIR_SERVER})
find_library(PG_LIBPQ pq HINTS ${PG_LIBDIR} REQUIRED)
find_library(PG_LIBPGCOMMON libpgcommon.a HINTS ${PG_LIBDIR} ${PG_PKGLIBDIR} REQUIRED NO_DEFAULT_PATH)
find_library(PG_LIBPGPORT libpgport.a HINTS ${PG_LIBDIR} ${PG_PKGLIBDIR} REQUIRED NO_DEFAULT_PATH)
target_link_libraries(pg_frontend INTERFACE ${PG_LIBPQ} ${PG_LIBPGCOMMON} ${PG_LIBPGPORT})

# Warnings every target of the project compiles with.
add_library(crv_warnings INTERFACE)
target_compile_options(crv_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${CRV_WERROR}>:-Werror>)
