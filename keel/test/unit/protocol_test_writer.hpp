// A growable byte vector as the codec's output buffer, for the unit tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/protocol_codec.hpp"

namespace keel {

class VecWriter final : public KcpWriter {
public:
    std::vector<uint8_t> v;
    void append(const void *data, size_t len) override {
        auto *p = static_cast<const uint8_t *>(data);
        v.insert(v.end(), p, p + len);
    }
    uint8_t *bytes() override { return v.data(); }
    size_t length() const override { return v.size(); }
};

}  // namespace keel
