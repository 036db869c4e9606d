// Test points: building the payload and handing it to the endpoint.
#include "services/wd_testpoint.hpp"

#include <string.h>

#include "collections/wd_buffer.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_base_service.hpp"
#include "services/wd_services.hpp"
#include "utils/wd_time.hpp"

namespace {

// Builds the binary payload of a test point in a buffer and hands it to the debug service.
// wd_testpoint stops early when that service is off; otherwise wd_testpoint_payload writes the
// head, name and time, lets the caller's fill callback append fields through the wd_testpoint_add
// functions, and closes the list. Appends report failure as false, and the first failure seen
// destroys the buffer, so callers get a complete payload or null.
constexpr size_t k_payload_capacity = 4096;

enum : uint8_t {
    k_bool = 1,
    k_int = 2,
    k_uint = 3,
    k_float = 4,
    k_string = 5,
    k_bytes = 6,
};

bool internal__put(wd_buffer *payload, const void *data, size_t size) {
    return wd_buffer_append(payload, wd_memref{data, size});
}

// The size check comes before the first append, because a longer text would not fit the u32
// prefix. "abc" becomes the number 3 in four bytes, then its three bytes.
bool internal__text(wd_buffer *payload, const void *data, size_t size) {
    if (size > UINT32_MAX)
        return false;
    uint32_t length = (uint32_t)size;
    return internal__put(payload, &length, sizeof length) && internal__put(payload, data, size);
}

// For values whose size follows from the type, so no value length is written. An int under the key
// "pid" takes 1 + 4 + 3 + 8 = 16 bytes.
bool internal__field(wd_buffer *payload, uint8_t type, const char *key, const void *value,
                     size_t size) {
    return internal__put(payload, &type, 1) && internal__text(payload, key, strlen(key)) &&
           internal__put(payload, value, size);
}

void internal__drop(wd_buffer *payload, const char *name, const char *why) {
    wd_log_warning("[services] failed to send test checkpoint '%s' passing notification: %s", name,
                   why);
    wd_buffer_destroy(payload);
}

}  // namespace

bool wd_testpoint_add_bool(wd_buffer *payload, const char *key, bool value) {
    uint8_t byte = value ? 1 : 0;
    return internal__field(payload, k_bool, key, &byte, 1);
}

bool wd_testpoint_add_int(wd_buffer *payload, const char *key, int64_t value) {
    return internal__field(payload, k_int, key, &value, sizeof value);
}

bool wd_testpoint_add_uint(wd_buffer *payload, const char *key, uint64_t value) {
    return internal__field(payload, k_uint, key, &value, sizeof value);
}

bool wd_testpoint_add_float(wd_buffer *payload, const char *key, double value) {
    return internal__field(payload, k_float, key, &value, sizeof value);
}

bool wd_testpoint_add_string(wd_buffer *payload, const char *key, const char *value) {
    // A null value is sent as empty text; the key has no such fallback and must not be null.
    const char *text = value ? value : "";
    uint8_t type = k_string;
    return internal__put(payload, &type, 1) && internal__text(payload, key, strlen(key)) &&
           internal__text(payload, text, strlen(text));
}

bool wd_testpoint_add_bytes(wd_buffer *payload, const char *key, const void *data, size_t size) {
    uint8_t type = k_bytes;
    return internal__put(payload, &type, 1) && internal__text(payload, key, strlen(key)) &&
           internal__text(payload, data, size);
}

wd_buffer *wd_testpoint_payload(const char *name, wd_testpoint_fill fill, void *argument) {
    wd_buffer *payload = wd_buffer_create(k_payload_capacity);
    if (!payload) {
        wd_log_warning(
            "[services] failed to send test checkpoint '%s' passing notification: "
            "out of memory",
            name);
        return nullptr;
    }
    const uint8_t head[] = {WD_SERVICE_DEBUG, 255, 255, 0};
    double now = wd_time_now();
    if (!internal__put(payload, head, sizeof head) ||
        !internal__text(payload, name, strlen(name)) || !internal__put(payload, &now, sizeof now)) {
        internal__drop(payload, name, "failed to format message header");
        return nullptr;
    }
    // A null fill is allowed and gives an event without fields. A fill that returns false must
    // leave the payload alone, since it is destroyed here.
    if (fill && !fill(payload, argument)) {
        internal__drop(payload, name, "failed to format metadata");
        return nullptr;
    }
    // Field types start at 1, so a zero where a type is expected ends the list.
    const uint8_t end = 0;
    if (!internal__put(payload, &end, 1)) {
        internal__drop(payload, name, "failed to format message footer");
        return nullptr;
    }
    return payload;
}

void wd_testpoint(const char *name, wd_testpoint_fill fill, void *argument) {
    if (!wd_services_debug_on())
        return;
    wd_buffer *payload = wd_testpoint_payload(name, fill, argument);
    if (payload)
        wd_services_send_notification(WD_SERVICE_DEBUG, payload);
}
