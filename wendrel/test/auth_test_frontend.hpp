// A frontend that only tells wd_auth who its client is.
#pragma once

#include <string>

#include "frontend/wd_base_frontend.hpp"

// Answers get_connection_info from fields set beforehand, while the write, flush and notify
// overrides drop their input and report success.
struct auth_test_frontend final : wd_base_frontend {
    std::string user, database;
    // Borrowed: handed out as it is, null included, and never freed here.
    const wd_io_peer_address *address = nullptr;
    const wd_class_record *wd_class() const override { return &wd_i_object__vtable; }
    int notify(const wd_object_event *) override { return WD_OBJECT_OK; }
    int buffered_write(const void *, size_t) override { return WD_OBJECT_OK; }
    int flush() override { return WD_OBJECT_OK; }
    int setup_backend_parser(wd_pg_traffic_parser *, wd_base_backend *) override {
        return WD_OBJECT_OK;
    }
    int get_connection_state() override { return WD_OBJECT_OK; }
    int get_connection_info(wd_frontend_connection_info *info) override {
        // These pointers reach into this object's own strings, so changing either string or
        // destroying the frontend invalidates them.
        info->user = user.c_str();
        info->database = database.c_str();
        info->address = address;
        return WD_OBJECT_OK;
    }
};
