// The store's byte strings.
#include "cachedb/wd_ro_string.hpp"

#include <string.h>

#include "memory/wd_allocator.hpp"

// Makes byte strings as one block, a header and size followed by the bytes, so destruct is a
// single free. The type must be registered before the first string is made, because the header
// setup asserts a non-zero type id.
uint16_t wd_string_typeid = 0;

namespace {

class internal__string_type final : public wd_ro_type_desc {
public:
    constexpr internal__string_type() : wd_ro_type_desc("wd_string") {}
    void destruct(wd_ro_hdr *object) const override { wd_free(object); }
};

const internal__string_type k_string_type;

}  // namespace

void wd_string_register_type() { wd_ro_register_type(&k_string_type, &wd_string_typeid); }

wd_string *wd_string_new(size_t size) {
    // The size field has 32 bits; a length of 2^32 + 5 would otherwise be stored as 5.
    if (size > UINT32_MAX)
        return nullptr;
    auto *s = static_cast<wd_string *>(wd_calloc(sizeof(wd_string) + size));
    if (s == nullptr)
        return nullptr;
    wd_ro_init_hdr_impl(&s->hdr, wd_string_typeid);
    s->size = static_cast<uint32_t>(size);
    return s;
}

wd_string *wd_string_new_copy(const void *bytes, size_t length) {
    wd_string *s = wd_string_new(length);
    // An empty copy skips memcpy, so `bytes` may be null when the length is 0.
    if (s != nullptr && length > 0)
        memcpy(s->bytes(), bytes, length);
    return s;
}
