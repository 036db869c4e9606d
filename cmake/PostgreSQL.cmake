# Locates PostgreSQL 17's server development files through pg_config.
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

if(NOT PG_VERSION_STRING MATCHES "PostgreSQL 17")
  message(FATAL_ERROR "PostgreSQL 17 is required, found ${PG_VERSION_STRING}")
endif()
message(STATUS "Found ${PG_VERSION_STRING} (${PG_INCLUDEDIR_SERVER})")

# Server headers are included as system headers: their own warnings are not ours.
add_library(pg_server INTERFACE)
target_include_directories(pg_server SYSTEM INTERFACE ${PG_INCLUDEDIR_SERVER})
target_compile_definitions(pg_server INTERFACE _GNU_SOURCE)

# Frontend libraries for programs (libpq, libpgcommon, libpgport).
add_library(pg_frontend INTERFACE)
target_include_directories(pg_frontend SYSTEM INTERFACE ${PG_INCLUDEDIR} ${PG_INCLUDEDIR_SERVER})
find_library(PG_LIBPQ pq REQUIRED)
target_link_libraries(pg_frontend INTERFACE ${PG_LIBPQ}
  ${PG_PKGLIBDIR}/libpgcommon.a ${PG_PKGLIBDIR}/libpgport.a)

# Warnings every target of the project compiles with.
add_library(crv_warnings INTERFACE)
target_compile_options(crv_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${CRV_WERROR}>:-Werror>)
