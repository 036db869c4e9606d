// Service classes, the metrics registry and its dump, the endpoint's frames
// and error payloads, and the test point payload.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "collections/wd_buffer.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "metrics/wd_scalar_metric.hpp"
#include "services/wd_base_service.hpp"
#include "services/wd_services.hpp"
#include "services/wd_testpoint.hpp"
#include "wd_memory_stream.hpp"
#include "wd_test_support.hpp"

namespace {

// Takes the length from the buffer, so zero bytes within a message are kept in the comparison.
std::string bytes_of(const wd_buffer *buffer) { return std::string(buffer->ptr, buffer->size); }

// Copies the value in host byte order, which is the order the tests expect for lengths and counts
// on the wire.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

std::string f64(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

// Builds a bare request without the length prefix: first the service id, then the command. The
// caller destroys the buffer.
wd_buffer *request(std::initializer_list<uint8_t> bytes) {
    wd_buffer *b = wd_buffer_create(16);
    for (uint8_t c : bytes)
        wd_buffer_append(b, wd_memref{&c, 1});
    return b;
}

// Lists the metric id for lookups but is not built on the metric base.
const wd_typeid k_stranger_parents[] = {&wd_base_metric__vtable, &wd_i_object__vtable, NULL};
const wd_class_record k_stranger = {k_stranger_parents, "wd_stranger_t", "stranger"};

class stranger : public wd_i_object {
public:
    const wd_class_record *wd_class() const override { return &k_stranger; }
};

TEST(MetricsService, RegistryRefusesDoublesAndStrangers) {
    wd_metrics_service *service = wd_metrics_service_new();
    wd_scalar_metric *metric = wd_scalar_metric_new("s", false);
    stranger not_a_metric;
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->id, 2u);
    // A metric that was never added must already count as unlinked, so removing it is reported
    // rather than corrupting a list.
    EXPECT_EQ(wd_metrics_service_remove(service, metric), WD_OBJECT_NOT_LINKED);
    EXPECT_EQ(wd_metrics_service_add(service, metric), WD_OBJECT_OK);
    EXPECT_EQ(wd_metrics_service_add(service, metric), WD_OBJECT_ALREADY_LINKED);
    // The class record of this object names the metric id among its parents, so finding that id is
    // not enough to be accepted as a metric.
    EXPECT_EQ(wd_metrics_service_add(service, &not_a_metric), WD_OBJECT_ARGUMENT_ERROR);
    EXPECT_EQ(wd_metrics_service_remove(service, metric), WD_OBJECT_OK);
    EXPECT_EQ(wd_metrics_service_remove(service, metric), WD_OBJECT_NOT_LINKED);
    // A second registry may take it once the first let it go.
    wd_metrics_service *other = wd_metrics_service_new();
    EXPECT_EQ(wd_metrics_service_add(other, metric), WD_OBJECT_OK);
    wd_delete(other);  // unlinks, frees no metric
    // Reads the metric after the registry is gone: it must still be alive, with its link reset so
    // that it could be added elsewhere.
    EXPECT_TRUE(wd_list_empty(&metric->link));
    wd_delete(metric);
    wd_delete(service);
}

TEST(MetricsService, DumpListsMetricsInOrderAndRefusesOtherCommands) {
    wd_metrics_service *service = wd_metrics_service_new();
    ASSERT_NE(service, nullptr);
    wd_buffer *dump_request = request({2, 0});
    wd_buffer *response = nullptr;
    ASSERT_EQ(service->process_request(dump_request, &response), WD_OBJECT_OK);
    // An empty registry answers with the header alone: service id, command and status 0.
    EXPECT_EQ(bytes_of(response), std::string("\x02\x00\x00", 3));
    wd_buffer_destroy(response);

    wd_scalar_metric *a = wd_scalar_metric_new("a", false);
    wd_clients_metric *clients = wd_clients_metric_new();
    a->accumulate(2.5);
    clients->connected = 7;
    ASSERT_EQ(wd_metrics_service_add(service, a), WD_OBJECT_OK);
    ASSERT_EQ(wd_metrics_service_add(service, clients), WD_OBJECT_OK);
    ASSERT_EQ(service->process_request(dump_request, &response), WD_OBJECT_OK);
    // After the header each metric is a length-prefixed name, a count of fields and the fields,
    // each a length-prefixed name and an 8-byte value. Here that is 3 bytes of header, 26 for "a"
    // with its single field, then 15 for the name and field count of "clients", so 44 in all.
    std::string expected = std::string("\x02\x00\x00", 3) + u32(1) + "a" + u32(1) + u32(5) +
                           "value" + f64(2.5) + u32(7) + "clients" + u32(4);
    std::string got = bytes_of(response);
    // Stops the test on a short answer, because substr below throws when its start lies past the
    // end.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    // Only the first of the four client fields is compared: 4 bytes of length, 9 of name and 8 of
    // value.
    uint64_t connected = 7;
    EXPECT_EQ(got.substr(expected.size(), 4 + 9 + 8),
              u32(9) + "connected" + std::string(reinterpret_cast<char *>(&connected), 8));
    wd_buffer_destroy(response);

    wd_buffer *other = request({2, 1});
    // A refused command still produces a response: the service id and command are echoed, the
    // status is 1 and a length-prefixed text follows. The caller must destroy this buffer too.
    EXPECT_EQ(service->process_request(other, &response), WD_OBJECT_UNKNOWN_COMMAND);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(bytes_of(response), std::string("\x02\x01\x01", 3) + u32(16) + "Unknown command.");
    wd_buffer_destroy(response);
    wd_buffer_destroy(other);
    wd_buffer_destroy(dump_request);
    // The service goes first while both metrics are still linked; it unlinks them without freeing
    // them, so each is deleted separately afterwards.
    wd_delete(service);
    wd_delete(a);
    wd_delete(clients);
}

TEST(DebugService, AnswersNothing) {
    wd_debug_service *service = wd_debug_service_new();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->id, 1u);
    wd_buffer *r = request({1, 4});
    // Starts from a non-null value that is never dereferenced, so the null seen afterwards proves
    // that the call cleared the output.
    wd_buffer *response = reinterpret_cast<wd_buffer *>(1);
    EXPECT_EQ(service->process_request(r, &response), WD_OBJECT_NOT_IMPLEMENTED);
    EXPECT_EQ(response, nullptr);
    wd_buffer_destroy(r);
    wd_delete(service);
}

// log is the text expected on refusal; accepted cases leave it null, as it is read only when no
// message came back.
struct frame_case {
    const char *name;
    std::string input;
    bool accepted;
    const char *log;
};

class ServicesFrame : public ::testing::TestWithParam<frame_case> {};

TEST_P(ServicesFrame, LengthIsBoundedBeforeAnythingIsRead) {
    const frame_case &c = GetParam();
    wd_captured_log log;
    wd_memory_stream stream(c.input);
    wd_buffer *message = wd_services_protocol_read_message(&stream);
    EXPECT_EQ(message != nullptr, c.accepted);
    if (message) {
        // The returned message holds the payload alone, without its 4-byte length.
        EXPECT_EQ(bytes_of(message), c.input.substr(4));
        wd_buffer_destroy(message);
    } else {
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

// Lengths from 2 to 1024 are accepted, and 1 and 1025 are the nearest refused values. The "huge"
// frame has no body at all, yet must fail on its length and not on missing data, which shows that
// the check comes before the read. The cut frames end within the length (2 of 4 bytes) and within
// the body (3 of 8).
INSTANTIATE_TEST_SUITE_P(
    Cases, ServicesFrame,
    ::testing::Values(
        frame_case{"shortest", u32(2) + std::string("\x00\x00", 2), true, nullptr},
        frame_case{"longest", u32(1024) + std::string(1024, 'x'), true, nullptr},
        frame_case{"one_byte", u32(1) + "x", false, "incorrect message length (1)"},
        frame_case{"too_long", u32(1025) + std::string(1025, 'x'), false,
                   "incorrect message length (1025)"},
        frame_case{"huge", u32(0xffffffffu), false, "incorrect message length (4294967295)"},
        frame_case{"empty", u32(0), false, "incorrect message length (0)"},
        frame_case{"cut_length", std::string("\x05\x00", 2), false,
                   "failed to read client request length"},
        frame_case{"cut_data", u32(8) + "abc", false, "failed to read client request data"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ServicesFrame, WriteFramesThePayloadAndErrorsCarryTheirText) {
    wd_memory_stream stream("");
    wd_buffer *error = wd_services_protocol_create_error(0, 7, "Service not started");
    ASSERT_NE(error, nullptr);
    // Service id 0, command 7 and status 1, then the text with its length. That makes 3 + 4 + 19 =
    // 26 bytes, and writing it to the stream puts the number 26 in front.
    std::string payload = std::string("\x00\x07\x01", 3) + u32(19) + "Service not started";
    EXPECT_EQ(bytes_of(error), payload);
    EXPECT_TRUE(wd_services_protocol_write_message(&stream, error));
    EXPECT_EQ(stream.output(), u32((uint32_t)payload.size()) + payload);
    // A payload of size zero is refused. This buffer lives on the stack and owns nothing, so it is
    // not destroyed.
    wd_buffer empty{};
    EXPECT_FALSE(wd_services_protocol_write_message(&stream, &empty));
    wd_buffer_destroy(error);
}

TEST(Testpoint, PayloadWithoutFields) {
    wd_buffer *p = wd_testpoint_payload("tp", nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    std::string got = bytes_of(p);
    // 4 bytes of head, 4 of name length, 2 of name, 8 more and a final zero byte make 19. The 8
    // bytes after the name are counted but not compared.
    ASSERT_EQ(got.size(), 4u + 4 + 2 + 8 + 1);
    EXPECT_EQ(got.substr(0, 10), std::string("\x01\xff\xff\x00", 4) + u32(2) + "tp");
    EXPECT_EQ(got.back(), '\0');
    wd_buffer_destroy(p);
}

bool fill_all(wd_buffer *p, void *) {
    // The 15 characters and their NUL fill all 16 bytes, so the field shows that a byte string is
    // stored by its given length and not cut at a zero.
    const char id[16] = "0123456789abcde";
    // The chain stops at the first append that fails and returns false, which makes
    // wd_testpoint_payload drop the whole point.
    return wd_testpoint_add_bool(p, "b", true) && wd_testpoint_add_int(p, "i", -2) &&
           wd_testpoint_add_uint(p, "u", 3) && wd_testpoint_add_float(p, "f", 0.5) &&
           wd_testpoint_add_string(p, "s", "hi") && wd_testpoint_add_bytes(p, "gen", id, 16);
}

TEST(Testpoint, FieldsAreTypedAndLengthPrefixed) {
    wd_buffer *p = wd_testpoint_payload("x", fill_all, nullptr);
    ASSERT_NE(p, nullptr);
    std::string got = bytes_of(p);
    int64_t minus_two = -2;
    uint64_t three = 3;
    // Each field is a type byte, a length-prefixed name and a value. Types 1 to 4 (bool, int,
    // uint, float) have values of fixed size, while 5 and 6 (string, bytes) put a 4-byte length
    // before theirs. The bool takes 1 + 4 + 1 + 1 = 7 bytes and the int 1 + 4 + 1 + 8 = 14.
    std::string fields =
        std::string("\x01", 1) + u32(1) + "b" + std::string("\x01", 1) + std::string("\x02", 1) +
        u32(1) + "i" + std::string(reinterpret_cast<char *>(&minus_two), 8) +
        std::string("\x03", 1) + u32(1) + "u" + std::string(reinterpret_cast<char *>(&three), 8) +
        std::string("\x04", 1) + u32(1) + "f" + f64(0.5) + std::string("\x05", 1) + u32(1) + "s" +
        u32(2) + "hi" + std::string("\x06", 1) + u32(3) + "gen" + u32(16) +
        std::string("0123456789abcde", 16);
    // The fields start after 4 bytes of head, 4 of name length, 1 of name and 8 more, so at 17.
    // With 89 bytes of fields and the closing zero byte the payload is 107 bytes.
    size_t head = 4 + 4 + 1 + 8;
    ASSERT_EQ(got.size(), head + fields.size() + 1);
    EXPECT_EQ(got.substr(head, fields.size()), fields);
    EXPECT_EQ(got.back(), '\0');
    wd_buffer_destroy(p);
}

TEST(Testpoint, AFailingFillDropsThePoint) {
    wd_captured_log log;
    // A fill callback that returns false yields no payload, so there is nothing to destroy; the
    // log line carries the name of the point.
    wd_buffer *p =
        wd_testpoint_payload("dropped", [](wd_buffer *, void *) { return false; }, nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(
        log.contains("[services] failed to send test checkpoint 'dropped' passing notification: "
                     "failed to format metadata"));
    // With the services off (never initialised here) nothing is built or sent.
    EXPECT_FALSE(wd_services_debug_on());
    wd_testpoint("off", fill_all, nullptr);
}

}  // namespace
