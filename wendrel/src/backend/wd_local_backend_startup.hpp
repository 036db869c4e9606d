#pragma once

#include "backend/wd_local_backend.hpp"

// The start-up handshake of a connected local backend: WD_OBJECT_OK,
// WD_OBJECT_BACKEND_CREATION_LIMIT (the server is full) or
// WD_OBJECT_BACKEND_CREATION_FAILED; an ErrorResponse of the server that
// ends the start-up is kept in `refusal` (when not NULL) as it came.
int wd_local_backend_startup(wd_local_backend *backend, const wd_local_backend_target *target,
                             wd_buffer *refusal);
